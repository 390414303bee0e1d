// The real agent mirrors the development server's users onto the accounts of a throw-away root
// with the system's own tools, follows the server's later changes of a record, and reports what
// it changed to the server's activity channel.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent_fixture.h"
#include "platform/file_acl.h"
#include "utils/data_folder_protection.h"

namespace q9::testing {
namespace {

nlohmann::ordered_json AliceRecord(const std::string& username, const std::string& status, int version,
                                   const std::string& salt = "a1b2c3d4") {
  return {{"id", "u-alice"},
          {"username", username},
          {"displayName", "Alice Liddell"},
          {"hashType", "srp-sha256"},
          {"hashMeta", ""},
          {"srpVerifier", "0badc0ffee"},
          {"srpSalt", salt},
          {"userStatus", status},
          {"uid", 0},
          {"gid", 0},
          {"totpKey", ""},
          {"privilege", "general"},
          {"version", version}};
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kServiceAccountUid = 990;  // "velsq9iaaccount" of the throw-away account database

// Whether account `uid` (with no supplementary groups) can open `path`, tried in a child process.
bool CanOpenAs(uid_t uid, const std::string& path, int flags) {
  const char* file = path.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(::open(file, flags | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return true;
  return WEXITSTATUS(status) != 1;  // a child that could not become the account counts as a failure
}

class UserMirroringTest : public AgentTest {
 protected:
  // The rendered events of every "log" message received so far.
  std::vector<std::string> ReportedEvents() const {
    std::vector<std::string> events;
    for (const auto& m : server_->Received()) {
      if (m.channel != "log") continue;
      auto data = nlohmann::json::parse(m.data, nullptr, false);
      if (!data.is_array()) continue;
      for (const auto& e : data) events.push_back(e.value("event", ""));
    }
    return events;
  }
  // The uploader pauses a minute after each batch; a new connection starts a new one at once,
  // so dropping the link brings the rest of the cache out without that wait.
  // Waits until every text of `wanted` is part of some reported event.
  bool WaitForEvents(const std::vector<std::string>& wanted) {
    for (int round = 0; round < 4; ++round) {
      bool all = server_->WaitUntil(
          [&](const tools::DevServer&) {
            std::vector<std::string> got = ReportedEvents();
            for (const auto& w : wanted) {
              auto has = [&](const std::string& e) { return e.find(w) != std::string::npos; };
              if (std::none_of(got.begin(), got.end(), has)) return false;
            }
            return true;
          },
          5s);
      if (all) return true;
      int accepted = server_->Accepted();
      server_->DropAll();
      server_->WaitUntil([&](const tools::DevServer& s) { return s.Accepted() > accepted; }, 10s);
    }
    return false;
  }
  std::string PasswdLine(const std::string& name) const {
    std::string passwd = AccountsFile("passwd");
    size_t at = passwd.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    return passwd.substr(at + 1, passwd.find('\n', at + 1) - at - 1);
  }
  std::string ShadowPassword(const std::string& name) const {
    std::string shadow = "\n" + AccountsFile("shadow");
    size_t at = shadow.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t begin = at + name.size() + 2;
    return shadow.substr(begin, shadow.find(':', begin) - begin);
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
};

TEST_F(UserMirroringTest, ServerRecordsReachTheLocalAccountsAndChangesFollow) {
  Provision("init", "updated");
  // loginctl stand-in: logind knows alice (user id 1000); terminations are recorded.
  std::string loginctl = root_ + "/loginctl";
  std::ofstream(loginctl) << "#!/bin/sh\necho \"$@\" >> " << root_ << "/loginctl.log\n"
                          << "[ \"$1\" = list-users ] && echo '1000 alice no active'\nexit 0\n";
  fs::permissions(loginctl, fs::perms::owner_all);
  WriteKey("linux_loginctl", loginctl);
  server_->SetUsers(nlohmann::ordered_json::array({AliceRecord("alice", "Active", 1)}));
  StartAgent();

  // The local accounts are asked about by name; alice's record comes back and is applied.
  ASSERT_TRUE(WaitForReceived("user", 1)) << Log();
  std::string query;
  for (const auto& m : server_->Received()) {
    if (m.channel == "user") query = m.data;
  }
  EXPECT_NE(query.find(R"("idType":"Username")"), std::string::npos) << query;
  EXPECT_NE(query.find(R"("id":"alice")"), std::string::npos) << query;
  ASSERT_TRUE(WaitFor([&] { return PasswdLine("alice").find(":Alice Liddell:") != std::string::npos; }))
      << PasswdLine("alice") << "\n"
      << Log();
  EXPECT_EQ(PasswdLine("bob"), "bob:x:1001:1001:Bob:/home/bob:/bin/sh") << "bob has no server record";
  EXPECT_EQ(ShadowPassword("alice").rfind('!', 0), std::string::npos) << "alice stays enabled";
  // The verifier store is shared with the service account of the same account database.
  EXPECT_EQ(ReadText(data_ / "data/verifier.db.efsusers").rfind("S-1-22-1-990 ", 0), 0U);
  for (const char* file : {"data/verifier.db", "data/verifier.db-wal", "data/verifier.db-shm"}) {
    auto list = platform::GetFileDacl((data_ / file).string());
    ASSERT_TRUE(list.ok() && list->has_value()) << file;
    EXPECT_NE(list->value().text.find("user:990:rw-"), std::string::npos) << file << ": " << list->value().text;
  }
  // Every secret of the data folder is the agent's alone: an unprivileged account can open
  // nothing below it, even with the folders above it open to all, while the service account
  // reaches the store shared with it.
  fs::permissions(root_, fs::perms(0711));
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(CanOpenAs(kNobody, entry.path().string(), O_RDONLY)) << entry.path();
  }
  for (const std::string& secret : utils::SecretDataFiles()) {
    const fs::path file = data_ / secret;
    if (!fs::exists(file)) continue;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07, 0U) << file;
    EXPECT_NE(platform::GetFileDacl(file.string())->value().text.find("group::---"), std::string::npos) << file;
  }
  for (const char* file : {"data/verifier.db", "data/verifier.db-wal", "data/verifier.db-shm"}) {
    EXPECT_TRUE(CanOpenAs(kServiceAccountUid, (data_ / file).string(), O_RDWR)) << file;
  }
  std::string hash_before = ShadowPassword("alice");

  // A new password on the server signs her out; a group change makes the agent ask again.
  server_->SetUsers(nlohmann::ordered_json::array({AliceRecord("alice", "Active", 2, "e5f6")}));
  server_->Push("groupChangedEvent", R"({"event":"update","meta":"","version":2})");
  ASSERT_TRUE(WaitFor([&] {
    return ReadText(root_ + "/loginctl.log").find("terminate-user 1000") != std::string::npos;
  })) << Log();
  EXPECT_EQ(ShadowPassword("alice"), hash_before) << "the local password is not the agent's to change";

  // The server renames and disables her; the change event makes the agent ask again.
  server_->SetUsers(nlohmann::ordered_json::array({AliceRecord("alice.l", "Disabled", 3, "e5f6")}));
  server_->Push("userChangedEvent", R"({"id":"u-alice","username":"alice","event":"update","meta":"","version":3})");
  ASSERT_TRUE(WaitFor([&] { return ShadowPassword("alice.l").rfind('!', 0) == 0; })) << AccountsFile("passwd") << Log();
  EXPECT_EQ(PasswdLine("alice"), "") << "renamed, not copied";
  EXPECT_EQ(PasswdLine("alice.l").rfind("alice.l:x:1000:1000:Alice Liddell:", 0), 0U) << PasswdLine("alice.l");
  EXPECT_EQ(ShadowPassword("alice.l"), "!" + hash_before) << "a locked account keeps its password";

  EXPECT_TRUE(WaitForEvents({"alice has been forced to sign out on ", "alice has been renamed to alice.l on ",
                             "alice.l has been disabled on "}))
      << Log();
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
