// The real agent, approved by the development server, with the users the PAM tests sign in, and
// the module's line for a PAM stack pointed at that agent.
#pragma once

#include <unistd.h>

#include <climits>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_fixture.h"
#include "private_mounts.h"
#include "signin/password_method.h"
#include "signin/totp.h"
#include "user_record.h"

namespace q9::testing {

inline std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Login programs (pamtester, su, sshd) are not built with the sanitizers, and a module built with
// them cannot be loaded into a program without their runtime: such builds leave those cases out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kProgramsLoadThisModule = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kProgramsLoadThisModule = false;
#else
inline constexpr bool kProgramsLoadThisModule = true;
#endif
#else
inline constexpr bool kProgramsLoadThisModule = true;
#endif
#define Q9_SKIP_UNLESS_PROGRAMS_LOAD_THIS_MODULE()                                   \
  if (!kProgramsLoadThisModule) {                                                    \
    GTEST_SKIP() << "a sanitizer build's module cannot be loaded by login programs"; \
  }

class PamAgentTest : public AgentTest {
 protected:
  // An approved agent that knows alice (password), carol (argon2id), bob (password, a local
  // account and a one-time-password key), eve (a password method this side does not know), a
  // disabled user and a forbidden one.
  void StartApproved() {
    Provision("init", "updated");
    auto record = tools::LoadDeviceRecord(root_ + "/server-state.json");
    ASSERT_TRUE(record.ok());
    record->users = nlohmann::ordered_json::array();
    record->users.push_back(Record("alice", "Active"));
    record->users.push_back(Record("uDisabled", "Disabled"));
    auto argon = signin::IssueVerifier(signin::Method::kArgon2id, "u-carol", kPassword, signin::kArgon2Min);
    ASSERT_TRUE(argon.ok()) << argon.error().message();
    auto carol = Record("carol", "Active");
    carol["hashType"] = argon->hash_type;
    carol["hashMeta"] = argon->hash_meta;
    carol["srpSalt"] = argon->salt_hex;
    carol["srpVerifier"] = argon->verifier_hex;
    record->users.push_back(carol);
    auto key = signin::NewTotpKey();
    ASSERT_TRUE(key.ok());
    totp_key_ = *key;
    auto bob = Record("bob", "Active");
    bob["totpKey"] = totp_key_;
    record->users.push_back(bob);
    record->users.push_back(Record("nobody", "Active"));
    auto eve = Record("eve", "Active");
    eve["hashType"] = "md5-crypt";  // a method this side does not know
    record->users.push_back(eve);
    record->forbidden = {"mallory"};
    server_->SetDevice(*record);
    StartAgent();
    ASSERT_TRUE(WaitForLog("Handle message 'user' done")) << Log();
    ASSERT_TRUE(WaitForLog("create ipc server")) << Log();
    fs::create_directories(fs::path(root_) / "pam.d");
  }

  std::string Module(const std::string& args) const {
    return std::string(Q9_PAM_MODULE) + " socket=" + root_ + "/pipe timeout=" + std::to_string(timeout_seconds_) +
           " otp_state=" + root_ + "/otp " + args;
  }

  // The code of the current step for bob's key.
  std::string CurrentCode(int64_t offset_steps = 0) const {
    auto key = signin::DecodeTotpKey(totp_key_);
    auto step = signin::TotpStep(static_cast<int64_t>(std::time(nullptr)));
    auto code = signin::TotpCode(*key, static_cast<uint64_t>(static_cast<int64_t>(*step) + offset_steps));
    return *code;
  }

  // The rendered activity events the server has received so far.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const auto& m : server_->Received()) {
      if (m.channel != "log") continue;
      auto data = nlohmann::json::parse(m.data, nullptr, false);
      std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& v) {
        if (v.is_object()) {
          for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "event" && it->is_string()) events.push_back(it->get<std::string>());
            collect(*it);
          }
        } else if (v.is_array()) {
          for (const auto& e : v) collect(e);
        }
      };
      collect(data);
    }
    return events;
  }
  bool WaitForEvent(const std::string& text) {
    auto has = [&] {
      for (const auto& e : Events()) {
        if (e == text) return true;
      }
      return false;
    };
    auto arrived = [&](const tools::DevServer&) { return has(); };
    if (server_->WaitUntil(arrived, 2s) || has()) return true;
    // An event cached after the connection's last upload waits out the uploader's pause of a
    // minute; a new connection uploads at once, so the link is dropped rather than waited for.
    server_->DropAll();
    return server_->WaitUntil(arrived, 60s) || has();
  }

  // What an ordinary user ("nobody") can run: a process speaking the agent's protocol on a socket
  // of their own, in a folder of their own, taking `password` for any name. Its socket's path.
  std::string StartImpostor(const std::string& password) {
    std::string pattern = (fs::temp_directory_path() / "q9-impostor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "";
    impostor_dir_ = pattern;
    if (::chown(impostor_dir_.c_str(), kNobodyUid, kNobodyUid) != 0) return "";
    const std::string socket = impostor_dir_ + "/agent.sock";
    const std::string log = impostor_dir_ + "/log";
    PrivateMounts as_nobody;
    as_nobody.uid = kNobodyUid;
    impostor_ = std::make_unique<ScopedChild>(StartWithMounts(as_nobody, {Q9_IMPOSTOR_AGENT, socket, password}, log));
    for (int i = 0; i < 200 && ReadText(log).find("listening") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(ReadText(log).find("listening"), std::string::npos) << ReadText(log);
    return socket;
  }
  void TearDown() override {
    impostor_.reset();
    if (!impostor_dir_.empty()) fs::remove_all(impostor_dir_);
    AgentTest::TearDown();
  }

  // An ordinary user of every Debian machine.
  static constexpr uid_t kNobodyUid = 65534;
  std::string totp_key_;
  int timeout_seconds_ = 10;
  std::string impostor_dir_;
  std::unique_ptr<ScopedChild> impostor_;
};

}  // namespace q9::testing
