// The hand-back of the PC over the Linux accounts of a throw-away root folder, with the real
// account tools (root only): nothing is tracked, root is never touched, and the people's
// administrators end enabled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/run_program.h"
#include "quit_manager/quit_manager.h"
#include "support/ci_skip.h"
#include "support/temp_data_folder.h"
#include "user/linux/account_files.h"
#include "user/linux/linux_users.h"
#include "user/user_interface.h"

namespace q9::quit_manager {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHash =
    "$6$saltsalt$0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./0123456789ab";

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The quit file's path is resolved once per process, so one data folder serves every test.
testing::TempDataFolder& Folder() { return testing::ProgramDataFolder(); }

class LinuxHandBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::RunOutput> id = platform::Run({"/usr/bin/id", "-u"});
    if (!id.ok() || id->output != "0\n") Q9_SKIP_OR_FAIL_IN_CI() << "the account tools need root";
    fs::remove(Folder().path("quit_manager"));
    root_ = Folder().path("accounts");
    fs::remove_all(root_);
    // Root is a locked member of the administrators' group; so are two people. Nobody is an
    // enabled administrator.
    WriteText(root_ / "etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "administrator:x:1000:1000:Admin:/home/administrator:/bin/bash\n"
              "helper:x:1001:1001:Helper:/home/helper:/bin/bash\n"
              "plain:x:1002:1002:Plain:/home/plain:/bin/bash\n");
    WriteText(root_ / "etc/group",
              "root:x:0:\nsudo:x:27:root,administrator,helper\nusers:x:100:plain\nadministrator:x:1000:\n"
              "helper:x:1001:\nplain:x:1002:\n");
    WriteText(
        root_ / "etc/gshadow",
        "root:*::\nsudo:*::root,administrator,helper\nusers:*::plain\nadministrator:!::\nhelper:!::\nplain:!::\n");
    std::string locked = std::string(":!") + kHash + ":19000:0:99999:7::1:\n";
    WriteText(root_ / "etc/shadow", "root" + locked + "administrator" + locked + "helper" + locked + "plain" + locked);
    WriteText(root_ / "etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    fs::permissions(root_ / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root_ / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);

    user::linux_accounts::Options options;
    options.root = root_.string();
    options.admin_group = "sudo";
    options.loginctl = "";
    user::SetUserInstance(std::make_shared<user::linux_accounts::LinuxUsers>(options));
    started_ = true;
  }
  void TearDown() override {
    if (started_) user::SetUserInstance(nullptr);
  }

  std::string ShadowLine(const std::string& name) const {
    for (const auto& s : user::linux_accounts::ParseShadow(ReadText(root_ / "etc/shadow"))) {
      if (s.name == name) return s.password + ":" + (s.expire ? std::to_string(*s.expire) : "");
    }
    return "";
  }
  static bool Enabled(const std::string& name) { return *user::UserInstance()->GetEnabled(name); }

  fs::path root_;
  bool started_ = false;
};

TEST_F(LinuxHandBackTest, TracksNothingAndReEnablesThePeoplesAdministratorsOnly) {
  ASSERT_FALSE(Track());
  EXPECT_EQ(Folder().Read("quit_manager"), R"({"user_map":{}})");
  std::string root_before = ShadowLine("root");

  DoQuit();
  EXPECT_TRUE(Enabled("administrator"));
  EXPECT_TRUE(Enabled("helper"));
  EXPECT_FALSE(Enabled("plain"));
  EXPECT_EQ(ShadowLine("root"), root_before);
}

TEST_F(LinuxHandBackTest, AQuitFileOfAnEarlierVersionDisablesNoAdministrator) {
  // Written where "Administrator" was tracked on Linux too, and matched the person above.
  Folder().Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":false}}})");
  DoQuit();
  EXPECT_TRUE(Enabled("administrator"));
  EXPECT_TRUE(Enabled("helper"));
}

}  // namespace
}  // namespace q9::quit_manager
