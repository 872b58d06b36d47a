// The real third-party plug-ins of the tests: a folder beside the project's, given to the build;
// tests that need one skip when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::cli_test {

inline const std::filesystem::path SHARED_PLUGINS = ORVANE_SHARED_PLUGINS;

inline std::filesystem::path shared_plugin(const std::string& name) {
  return SHARED_PLUGINS / name;
}

#define ORVANE_NEED_SHARED_PLUGINS()                                                    \
  if (!std::filesystem::is_directory(::orvane::cli_test::SHARED_PLUGINS))               \
  GTEST_SKIP() << "no shared plug-ins at " << ::orvane::cli_test::SHARED_PLUGINS.string()

}  // namespace orvane::cli_test
