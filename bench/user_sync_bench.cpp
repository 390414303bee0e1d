// bench-deps: q9_handler q9_user q9_db q9_activity
//
// syncUsers applying one server answer of N new users whose local accounts exist: every user is
// looked up, written to both SQLite stores (real files) and applied to its account (in-memory
// accounts indexed by name). The time should grow linearly with N.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/activity_db.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "handler/user_sync.h"
#include "login_manager/login_manager.h"
#include "support/temp_data_folder.h"
#include "user/force_rename.h"
#include "user/log.h"
#include "user/user_interface.h"

namespace {

using q9::Error;
using q9::Result;
using q9::user::UserCtx;

// Local accounts in a hash table: every operation is constant time, as a real account
// database's lookups by name are.
class HashedAccounts : public q9::user::UserInterface {
 public:
  // New accounts start enabled, without admin rights and with an empty full name. A name that
  // differs only in case from an existing one replaces that entry.
  void Add(const std::string& name) { accounts_[Key(name)] = Account{name, "", true, false}; }

  Error CleanupUserSetting(const std::string&) override { return {}; }
  Error Create(const UserCtx&, const std::string&) override { return Error::New("not used"); }
  Error ForceRename(const std::string& o, const std::string& n, const std::string& f, int max) override {
    return q9::user::ForceRenameWith(*this, q9::user::log, o, n, f, max);
  }
  Result<std::string> GetDisplayName(const std::string& name) override {
    Account* a = Find(name);
    if (!a) return Error::New("unable to get data structure");
    return a->full_name;
  }
  Result<bool> GetEnabled(const std::string& name) override {
    Account* a = Find(name);
    if (!a) return Error::New("unable to get data structure");
    return a->enabled;
  }
  Result<std::string> GetPrivilege(const std::string& name) override {
    Account* a = Find(name);
    if (!a) return Error::New("error fetching user entry");
    return std::string(a->admin ? "administrator" : "general");
  }
  Result<bool> IsExists(const std::string& name) override { return Find(name) != nullptr; }
  // Derived from GetPrivilege, so a missing account yields that method's error rather than false.
  Result<bool> IsUserInAdminGroup(const std::string& name) override {
    Result<std::string> p = GetPrivilege(name);
    if (!p.ok()) return p.error();
    return *p != "general";
  }
  Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    for (const auto& [k, a] : accounts_) names.push_back(a.name);
    return names;
  }
  Error Logout(const std::string&) override { return {}; }
  Error LogoutWithoutCheck(const std::string&) override { return {}; }
  // Applies display name, privilege and enabled state in that order and stops at the first error,
  // leaving earlier changes in place. An unknown user already fails at the first step, so nothing
  // is changed.
  Error Modify(const UserCtx& u) override {
    if (Error err = SetDisplayName(u.Username, u.DisplayName)) return err;
    if (Error err = SetPrivilege(u.Username, u.Privilege)) return err;
    return SetEnabled(u.Username, u.IsEnabled());
  }
  Error Remove(const UserCtx&) override { return Error::New("not used"); }
  Error Rename(const std::string& o, const std::string& n) override {
    Account* a = Find(o);
    if (!a) return Error::New("Rename procNetUserSetInfo.Call failed, 2221");
    // Comparing the keys lets a rename that changes only case through: for "bob" to "Bob", Find(n)
    // returns the very account being renamed.
    if (Find(n) && Key(o) != Key(n)) return q9::user::ErrUserAlreadyExistsWhileRename;
    // Copied before the erase, which destroys the entry that a points to.
    Account moved = *a;
    moved.name = n;
    accounts_.erase(Key(o));
    accounts_[Key(n)] = moved;
    return {};
  }
  Error SetDisplayName(const std::string& name, const std::string& display) override {
    Account* a = Find(name);
    if (!a) return Error::New("SetDisplayName procNetUserSetInfo.Call failed, 2221");
    a->full_name = display;
    return {};
  }
  Error SetEnabled(const std::string& name, bool enabled) override {
    Account* a = Find(name);
    if (!a) return Error::New("unable to get data structure");
    a->enabled = enabled;
    return {};
  }
  // Anything other than "administrator" clears the admin flag, and GetPrivilege then reads back
  // "general".
  Error SetPrivilege(const std::string& name, const std::string& privilege) override {
    Account* a = Find(name);
    if (!a) return Error::New("unable to process. 1387");
    a->admin = privilege == "administrator";
    return {};
  }
  [[nodiscard]] std::vector<std::string> TrackedAccounts() const override { return {}; }

 private:
  struct Account {
    std::string name;
    std::string full_name;
    bool enabled;
    bool admin;
  };
  // Lowercases the name so that lookups ignore case. The lambda takes unsigned char because
  // std::tolower is undefined for negative values other than EOF.
  static std::string Key(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }
  // Returns null for an unknown name. The pointer stays valid while other accounts are added,
  // since unordered_map does not move its elements on rehash, but not once its own entry is
  // erased.
  Account* Find(const std::string& name) {
    auto it = accounts_.find(Key(name));
    return it == accounts_.end() ? nullptr : &it->second;
  }
  std::unordered_map<std::string, Account> accounts_;
};

// Stands in for the login manager: completion notices are ignored and a request fails at once
// instead of waiting.
class NoWaiters : public q9::login_manager::ILoginManager {
 public:
  void Done(const UserCtx&, bool) override {}
  Result<UserCtx> Request(const std::string&, std::chrono::nanoseconds) override {
    return Error(q9::login_manager::ErrInternal);
  }
};

q9::testing::TempDataFolder& Folder() {
  static auto* folder = new q9::testing::TempDataFolder();
  return *folder;
}

void BM_SyncUsersNewUsers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Creating a file does not create its directory, so this must come before the verifier files are
  // made below.
  std::filesystem::create_directories(Folder().path("data"));
  // An Error converts to true on failure, so either store failing to open ends the run.
  if (q9::db::GetRandomDb().Init() || q9::db::GetActivityDb().Init()) {
    state.SkipWithError("stores do not open");
    return;
  }
  // Static because the global link keeps a plain pointer to it after this function returns.
  static NoWaiters waiters;
  q9::handler::userSyncLinks().loginManager = &waiters;
  int round = 0;
  for (auto _ : state) {
    // The new store, the accounts and the user list are prepared with the timer stopped, leaving
    // only syncUsers in the measured time.
    state.PauseTiming();
    ++round;
    // A fresh verifier store file (an existing empty file is an empty database).
    std::string verifier = Folder().path("data/verifier-" + std::to_string(round) + ".db").string();
    // Opening for output also truncates. The round counter restarts with each run, so the second
    // size reuses the file names of the first and must not find its users there.
    std::ofstream(verifier).close();
    if (q9::db::GetVerifierDb().InitWithPath(verifier)) {
      state.SkipWithError("verifier store does not open");
      return;
    }
    auto accounts = std::make_shared<HashedAccounts>();
    std::vector<q9::protocol::UserInfo> users;
    users.reserve(n);
    for (int i = 0; i < n; ++i) {
      q9::protocol::UserInfo u;
      // The round number keeps ids distinct between the rounds of one run, and the offset keeps
      // the last part at nine digits: i = 0 gives 100000000 and i = 19999 gives 100019999.
      u.id = "2f1c9a7e-" + std::to_string(round) + "-" + std::to_string(100000000 + i);
      u.username = "r" + std::to_string(round) + "user" + std::to_string(i);
      u.displayName = "User Number " + std::to_string(i);
      u.hashType = "pbkdf2-sha256";
      u.hashMeta = "{\"iterations\":310000}";
      u.srpVerifier = std::string(512, 'a');
      u.srpSalt = std::string(64, 'b');
      u.userStatus = "Active";
      u.privilege = "general";
      u.version = 1;
      // The account must exist before the sync, because Create in these accounts returns an error.
      // Its empty full name differs from the display name the sync brings.
      accounts->Add(u.username);
      users.push_back(std::move(u));
    }
    q9::user::SetUserInstance(accounts);
    state.ResumeTiming();

    q9::handler::syncUsers({}, {}, {}, users, "Username");

    state.PauseTiming();
    // The store began this round empty, so its user count must equal n. This catches a sync that
    // finished quickly because it failed to store users.
    if (q9::db::GetVerifierDb().ListUsers().first.size() != static_cast<size_t>(n)) {
      state.SkipWithError("not every user was stored");
    }
    // The timer has to be running when the round ends, because the next one begins by pausing it.
    state.ResumeTiming();
  }
  q9::user::SetUserInstance(nullptr);
  // Reports throughput per user, so the sizes compare directly: three iterations of 10000 users
  // count as 30000 items.
  state.SetItemsProcessed(state.iterations() * n);
}
// The second size doubles the first, so linear growth shows as roughly twice the time per
// iteration. The fixed iteration count also bounds how often the untimed setup runs.
BENCHMARK(BM_SyncUsersNewUsers)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
