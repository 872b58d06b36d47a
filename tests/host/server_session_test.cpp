// Server sessions against a main prefix with Wine's files but no Wine in it: the idle worker is
// `cat`, which ends when its input does. Two sessions get prefixes of their own and give them
// back when they end; a main prefix Wine has not set up is used itself.
#include "host/server_session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace orvane::host {
namespace {

namespace fs = std::filesystem;

fs::path made_folder(const char* name) {
  const fs::path folder = fs::temp_directory_path() / (std::string(name) + "-XXXXXX");
  std::string text = folder.string();
  EXPECT_NE(mkdtemp(text.data()), nullptr);
  return text;
}

Launch idle_cat(const fs::path& main) {
  return Launch{.launcher = {"cat"}, .worker = "-", .environment = {{"WINEPREFIX", main}}};
}

std::string variable(const ServerSession& session, const std::string& name) {
  for (const auto& [key, value] : session.environment()) {
    if (key == name) return value;
  }
  return "";
}

TEST(ServerSession, SessionsGetPrefixesOfTheirOwnUntilTheyEnd) {
  const fs::path main = made_folder("orvane-main");
  fs::create_directories(main / "drive_c");
  fs::create_directories(main / "dosdevices");
  fs::create_symlink("../drive_c", main / "dosdevices" / "c:");
  // Without userdef.reg, which not every prefix has.
  for (const char* name : {"system.reg", "user.reg", ".update-timestamp"}) {
    std::ofstream(main / name) << name;
  }
  std::string first_prefix;
  {
    auto first = ServerSession::start(idle_cat(main));
    auto second = ServerSession::start(idle_cat(main));
    ASSERT_TRUE(first.own()) << first.reason();
    ASSERT_TRUE(second.own()) << second.reason();
    EXPECT_NE(first.prefix(), second.prefix());
    EXPECT_EQ(fs::path(first.prefix()).parent_path(), main / "orvane-servers");
    EXPECT_EQ(variable(first, "WINEPREFIX"), first.prefix());
    EXPECT_EQ(variable(first, "ORVANE_WINEPREFIX"), first.prefix());
    EXPECT_EQ(fs::read_symlink(fs::path(first.prefix()) / "drive_c"), main / "drive_c");
    EXPECT_TRUE(fs::is_regular_file(fs::path(first.prefix()) / "system.reg"));
    EXPECT_FALSE(fs::exists(fs::path(first.prefix()) / "userdef.reg"));
    first_prefix = first.prefix();
  }
  auto again = ServerSession::start(idle_cat(main));
  EXPECT_EQ(again.prefix(), first_prefix);
  fs::remove_all(main);
}

TEST(ServerSession, AMainPrefixNotSetUpIsUsedItself) {
  const fs::path main = made_folder("orvane-unready");
  std::ofstream(main / "system.reg") << "";  // Wine stopped before it wrote the rest
  auto session = ServerSession::start(idle_cat(main));
  EXPECT_FALSE(session.own());
  EXPECT_NE(session.reason().find("not set up"), std::string::npos) << session.reason();
  EXPECT_EQ(session.prefix(), main.string());
  EXPECT_EQ(variable(session, "WINEPREFIX"), main.string());
  EXPECT_FALSE(fs::exists(main / "orvane-servers"));
  fs::remove_all(main);
}

}  // namespace
}  // namespace orvane::host
