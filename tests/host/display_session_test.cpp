// A host that shows an editor where there is no display: a DisplaySession's environment in the
// launch gives the worker a Wine session on an X server of the session's own, even while the
// prefix's own session (started without a display) is up; the X server is gone afterwards.
#include "host/display_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "host/plugin.hpp"

namespace orvane::host {
namespace {

Launch launch_with(const DisplaySession::Environment& environment) {
  Launch launch{.launcher = {ORVANE_WINE_RUN},
                .worker = ORVANE_WINDOWS_BUILD_DIR "/orvane-vst2-worker.exe",
                .environment = launcher_environment()};
  for (const auto& entry : environment) {
    std::erase_if(launch.environment, [&](const auto& e) { return e.first == entry.first; });
    launch.environment.push_back(entry);
  }
  return launch;
}

constexpr const char* GAIN = ORVANE_WINDOWS_BUILD_DIR "/examples/plugins/orvane_gain.dll";

TEST(DisplaySession, AnEditorOpensWithoutADisplayBesideADisplayLessSession) {
  // The prefix's own session, started by a worker without a display.
  auto plain = Plugin::open(GAIN, 48000, 512, Options{.launch = launch_with({{"DISPLAY", ""}})});
  ASSERT_TRUE(plain) << plain.error().text();
  pid_t xvfb = -1;
  {
    auto session = DisplaySession::start(std::nullopt, {ORVANE_WINE_RUN}, {});
    ASSERT_TRUE(session) << session.error();
    xvfb = session->xvfb_pid();
    EXPECT_GT(xvfb, 0);
    auto plugin =
        Plugin::open(GAIN, 48000, 512, Options{.launch = launch_with(session->environment())});
    ASSERT_TRUE(plugin) << plugin.error().text();
    auto editor = plugin->toggle_editor();
    ASSERT_TRUE(editor) << editor.error().text();
    EXPECT_TRUE(editor->open) << editor->error;
    ASSERT_TRUE(plugin->close());
  }
  EXPECT_NE(kill(xvfb, 0), 0);  // stopped and reaped
  ASSERT_TRUE(plain->close());
}

// A set-up that a signal cut short (here: Wine's kernel32 gone and the prefix not marked ready)
// is made afresh by the next session, with the plain Wine loader as the launcher, and a worker
// then starts in it.
TEST(DisplaySession, APrefixWhoseSetUpWasCutShortIsMadeAfresh) {
  auto launcher = find_launcher();
  ASSERT_TRUE(launcher) << launcher.error().text();
  const auto session_prefix = [](const DisplaySession& session) {
    for (const auto& [name, value] : session.environment()) {
      if (name == "WINEPREFIX") return std::filesystem::path(value);
    }
    return std::filesystem::path();
  };
  std::filesystem::path prefix;
  {
    auto session = DisplaySession::start(std::nullopt, *launcher, {}, DisplaySession::Busy::wait);
    ASSERT_TRUE(session) << session.error();
    prefix = session_prefix(*session);
  }
  ASSERT_FALSE(prefix.empty());
  std::filesystem::remove(prefix / ".orvane-ready");
  std::filesystem::remove(prefix / "drive_c/windows/system32/kernel32.dll");
  auto session = DisplaySession::start(std::nullopt, *launcher, {}, DisplaySession::Busy::wait);
  ASSERT_TRUE(session) << session.error();
  Launch launch = launch_with(session->environment());
  launch.launcher = *launcher;
  auto plugin = Plugin::open(GAIN, 48000, 512, Options{.launch = launch});
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_TRUE(std::filesystem::exists(prefix / ".orvane-ready"));
  ASSERT_TRUE(plugin->close());
}

}  // namespace
}  // namespace orvane::host
