#include "user/linux/linux_users.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/go_format.h"
#include "platform/file_acl.h"
#include "platform/run_program.h"
#include "platform/system_facts.h"
#include "user/force_rename.h"
#include "user/linux/account_processes.h"
#include "user/linux/log.h"
#include "user/linux/session_manager.h"
#include "utils/config.h"

namespace q9::user::linux_accounts {

struct LinuxUsers::Account {
  PasswdEntry entry;
};

// The account file with the people's user-id range.
struct LinuxUsers::AccountTable {
  std::vector<PasswdEntry> entries;
  LoginDefs defs;

  // The person's account named exactly `name`, else the first one that SameUsername matches.
  [[nodiscard]] const PasswdEntry* FindPerson(std::string_view name) const {
    const PasswdEntry* folded = nullptr;
    for (const auto& e : entries) {
      if (!IsPeopleAccount(e, defs)) continue;
      if (e.name == name) return &e;
      if (!folded && user::SameUsername(e.name, name)) folded = &e;
    }
    return folded;
  }
  // The first account of the system's own (root included) whose name SameUsername matches.
  [[nodiscard]] const PasswdEntry* FindSystem(std::string_view name) const {
    for (const auto& e : entries) {
      if (!IsPeopleAccount(e, defs) && user::SameUsername(e.name, name)) return &e;
    }
    return nullptr;
  }
};

namespace {

// usermod's exit status when the new name is already in use.
constexpr int kUsermodNameInUse = 9;
constexpr size_t kMaxToolOutputInError = 400;

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Error InvalidName(std::string_view name) { return Errorf("invalid account name {}", Quote(name)); }

// No person's account has the name (root and the system accounts count as absent).
const Sentinel kNoSuchAccount{"user not found"};

Error NotFound(std::string_view name) { return Wrap(fmt::format("user '{}' not found", name), kNoSuchAccount); }

// A display name as the full-name part of GECOS can hold it: separators and control
// characters become spaces.
std::string SanitizeFullName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == ',' || u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::optional<int64_t> ParseUid(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool HasMember(const GroupEntry& group, const PasswdEntry& entry) {
  if (group.gid == entry.gid) return true;
  for (const auto& m : group.members) {
    if (m == entry.name) return true;
  }
  return false;
}

const GroupEntry* FindGroup(const std::vector<GroupEntry>& groups, std::string_view name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

}  // namespace

bool IsValidAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  bool only_digits = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool digit = c >= '0' && c <= '9';
    bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-' ||
              c == '@' || (c == '$' && i + 1 == name.size() && i > 0);
    if (!ok) return false;
    only_digits = only_digits && digit;
  }
  return !only_digits;
}

Options OptionsFromConfig() {
  Options options;
  if (auto v = utils::GetConfig("linux_accounts_root"); v.ok() && !Trim(*v).empty()) options.root = Trim(*v);
  if (auto v = utils::GetConfig("linux_admin_group"); v.ok()) options.admin_group = Trim(*v);
  if (auto v = utils::GetConfig("linux_users_group"); v.ok() && !Trim(*v).empty()) options.users_group = Trim(*v);
  if (auto v = utils::GetConfig("linux_loginctl"); v.ok()) options.loginctl = Trim(*v);
  options.system_root = platform::SystemRoot();
  // A copy of the account database (another root) shares no user ids with the machine's
  // processes: they are ended only for the machine's own accounts.
  if (std::filesystem::path(options.root).lexically_normal() == "/" && !options.loginctl.empty()) {
    options.proc_root = "/proc";
  }
  return options;
}

void InstallUserInstance() {
  Options options = OptionsFromConfig();
  LOG_INFO(log, "Local accounts under '{}'", options.root);
  // Access entries for local accounts (the verifier store's) name accounts of the same database.
  platform::SetAccountDatabaseRoot(options.root);
  SetUserInstance(std::make_shared<LinuxUsers>(std::move(options)));
}

LinuxUsers::LinuxUsers(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) options_.root = "/";
}

int64_t LinuxUsers::today() const {
  if (options_.today) return *options_.today;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::hours>(now).count() / 24;
}

Result<LinuxUsers::AccountTable> LinuxUsers::readAccounts() const {
  Result<std::string> text = ReadEtcFile(options_.root, "passwd");
  if (!text.ok()) return text.error();
  AccountTable table{ParsePasswd(*text), {}};
  // Without login.defs the tools use their defaults, and so does the range here.
  if (Result<std::string> defs = ReadEtcFile(options_.root, "login.defs"); defs.ok()) {
    table.defs = ParseLoginDefs(*defs);
  }
  return table;
}

Result<std::vector<GroupEntry>> LinuxUsers::readGroups() const {
  Result<std::string> text = ReadEtcFile(options_.root, "group");
  if (!text.ok()) return text.error();
  return ParseGroup(*text);
}

// The person's account named exactly `name`, else the first one that SameUsername matches.
Result<LinuxUsers::Account> LinuxUsers::findAccount(const std::string& name) const {
  Result<AccountTable> table = readAccounts();
  if (!table.ok()) return table.error();
  if (const PasswdEntry* e = table->FindPerson(name)) return Account{*e};
  return NotFound(name);
}

Result<LinuxUsers::LockState> LinuxUsers::lockState(const PasswdEntry& entry) const {
  std::string password = entry.password;
  std::optional<int64_t> expire;
  if (password == "x") {
    Result<std::string> text = ReadEtcFile(options_.root, "shadow");
    if (!text.ok()) return text.error();
    bool found = false;
    for (const auto& s : ParseShadow(*text)) {
      if (s.name == entry.name) {
        password = s.password;
        expire = s.expire;
        found = true;
        break;
      }
    }
    if (!found) return Errorf("no shadow entry for '{}'", entry.name);
  }
  LockState state;
  state.locked = !password.empty() && password[0] == '!';
  state.no_password = state.locked && password.find_first_not_of('!') == std::string::npos;
  state.expired = expire && *expire > 0 && today() >= *expire;
  return state;
}

Result<std::string> LinuxUsers::adminGroup(const std::vector<GroupEntry>& groups) const {
  if (!options_.admin_group.empty()) return options_.admin_group;
  if (FindGroup(groups, "sudo")) return std::string("sudo");
  if (FindGroup(groups, "wheel")) return std::string("wheel");
  return std::string("sudo");
}

std::vector<std::string> LinuxUsers::accountTool(const char* tool) const {
  std::vector<std::string> argv{std::string("/usr/sbin/") + tool};  // useradd, usermod, userdel
  if (options_.root != "/") {
    argv.emplace_back("-P");
    argv.push_back(options_.root);
  }
  return argv;
}

Error LinuxUsers::runTool(std::vector<std::string> argv, const std::string& input) const {
  const std::string tool = argv.front();
  platform::RunOptions run_options;
  run_options.input = input;
  Result<platform::RunOutput> out = platform::Run(argv, run_options);
  if (!out.ok()) return Errorf("unable to run {} ({})", tool, out.error());
  if (out->timed_out) return Errorf("{} did not finish in time", tool);
  if (out->exit_status != 0) {
    std::string text = Trim(out->output);
    if (text.size() > kMaxToolOutputInError) text.resize(kMaxToolOutputInError);
    Error err = Errorf("{} failed with exit status {}: {}", tool, out->exit_status, text);
    if (tool == "/usr/sbin/usermod" && out->exit_status == kUsermodNameInUse)
      return Wrap(err.message(), ErrUserAlreadyExistsWhileRename);
    return err;
  }
  return {};
}

Error LinuxUsers::CleanupUserSetting(const std::string& /*name*/) { return {}; }

Error LinuxUsers::Create(const UserCtx& user, const std::string& password) {
  LOG_INFO(log, "Add user '{}'", user.Username);
  if (!IsValidAccountName(user.Username)) return InvalidName(user.Username);
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Errorf("unable to set the password of '{}': it holds a line break or a null character", user.Username);
  }
  Result<AccountTable> table = readAccounts();
  if (!table.ok()) return table.error();
  for (const auto& e : table->entries) {
    if (user::SameUsername(e.name, user.Username)) return Errorf("user '{}' already exists", e.name);
  }
  std::vector<std::string> argv = accountTool("useradd");
  argv.emplace_back("-m");
  argv.push_back(user.Username);
  if (Error err = runTool(argv)) return err;
  // An empty password leaves the new account locked rather than open without a password.
  if (!password.empty()) {
    std::vector<std::string> chpasswd{"/usr/sbin/chpasswd"};
    if (options_.root != "/") {
      // Inside a chroot there is no PAM configuration: hash with login.defs' method directly.
      Result<std::string> defs = ReadEtcFile(options_.root, "login.defs");
      std::string method = defs.ok() ? ParseLoginDefs(*defs).encrypt_method : "";
      if (method != "SHA256" && method != "SHA512" && method != "YESCRYPT") method = "SHA512";
      chpasswd.insert(chpasswd.end(), {"-R", options_.root, "-c", method});
    }
    if (Error err = runTool(chpasswd, user.Username + ":" + password + "\n")) return err;
  }
  if (!user.DisplayName.empty()) {
    if (Error err = SetDisplayName(user.Username, user.DisplayName)) return err;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

Error LinuxUsers::ForceRename(const std::string& old_name, const std::string& new_name,
                              const std::string& conflict_format, int max_attempts) {
  return ForceRenameWith(*this, log, old_name, new_name, conflict_format, max_attempts);
}

Result<std::string> LinuxUsers::GetDisplayName(const std::string& name) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  return GecosFullName(account->entry.gecos);
}

Result<bool> LinuxUsers::GetEnabled(const std::string& name) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  Result<LockState> state = lockState(account->entry);
  if (!state.ok()) return state.error();
  return !state->disabled();
}

Result<std::string> LinuxUsers::GetPrivilege(const std::string& name) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  Result<std::vector<GroupEntry>> groups = readGroups();
  if (!groups.ok()) return groups.error();
  Result<std::string> admin = adminGroup(*groups);
  if (!admin.ok()) return admin.error();
  const GroupEntry* group = FindGroup(*groups, *admin);
  bool is_admin = group && HasMember(*group, account->entry);
  return std::string(is_admin ? context::kPrivilegeAdministrator : context::kPrivilegeGeneral);
}

Result<bool> LinuxUsers::IsExists(const std::string& name) {
  Result<Account> account = findAccount(name);
  if (account.ok()) return true;
  if (Is(account.error(), kNoSuchAccount)) return false;
  return account.error();
}

Result<bool> LinuxUsers::IsUserInAdminGroup(const std::string& name) {
  Result<std::string> privilege = GetPrivilege(name);
  if (!privilege.ok()) return privilege.error();
  return *privilege != context::kPrivilegeGeneral;
}

Result<std::vector<std::string>> LinuxUsers::List() {
  Result<AccountTable> table = readAccounts();
  if (!table.ok()) return table.error();
  std::vector<std::string> names;
  for (const auto& e : table->entries) {
    if (IsPeopleAccount(e, table->defs)) names.push_back(e.name);
  }
  return names;
}

// logind's user of the account, ended whole (every session, the user manager and what runs under
// it) when logind knows it. False when it does not, or when no session manager runs.
Result<bool> LinuxUsers::endLogindUser(const PasswdEntry& entry) const {
  Result<platform::RunOutput> users = platform::Run({options_.loginctl, "list-users", "--no-legend", "--no-pager"});
  bool listed = users.ok() && !users->timed_out && users->exit_status == 0;
  if (!listed && !SessionManagerRuns(options_.system_root)) {
    LOG_DEBUG(log, "Logout: no session manager runs, so '{}' has no session to end", entry.name);
    return false;
  }
  if (!users.ok()) return Errorf("unable to list users ({})", users.error());
  if (!listed) return Errorf("unable to list users (exit status {}: {})", users->exit_status, Trim(users->output));
  // Lines are "UID USER [LINGER] [STATE]". The user is the account's by user id, which also finds
  // one signed in before a rename and never one of a name that differs in case.
  bool known = false;
  std::string_view text = users->output;
  while (!text.empty() && !known) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto words = Words(line);
    known = words.size() >= 2 && ParseUid(words[0]) == entry.uid;
  }
  if (!known) return false;
  LOG_INFO(log, "Logout: do system logout");
  if (Error err = runTool({options_.loginctl, "terminate-user", std::to_string(entry.uid)})) {
    return Errorf("Logout user failed ({})", err);
  }
  return true;
}

Error LinuxUsers::Logout(const std::string& name) {
  LOG_INFO(log, "Logout user: '{}'", name);
  if (options_.loginctl.empty()) return ErrUserAlreadyLoggedOut;
  // Only a person's account is signed out; root's and the system's never.
  Result<Account> account = findAccount(name);
  if (!account.ok()) return Is(account.error(), kNoSuchAccount) ? Error(ErrUserAlreadyLoggedOut) : account.error();
  const PasswdEntry& entry = account->entry;
  if (entry.uid <= 0) return ErrUserAlreadyLoggedOut;  // never root, whatever the range says
  // A revoked person keeps nothing running with the old rights: logind ends the sessions and the
  // user manager, then whatever is left of the user id ends too (processes that outlived their
  // session, ones started outside any session, all of them where no session manager runs). The
  // processes end even when logind failed, and the sign-out then fails so that it is tried again.
  Result<bool> ended_user = endLogindUser(entry);
  Result<int64_t> signalled = int64_t{0};
  if (!options_.proc_root.empty()) {
    ProcessSweep sweep;
    sweep.proc_root = options_.proc_root;
    signalled = EndProcessesOf(entry.uid, sweep);
    if (signalled.ok() && *signalled > 0) {
      LOG_INFO(log, "Logout: ended {} process(es) of '{}' left running", *signalled, entry.name);
    }
  }
  if (!ended_user.ok()) return ended_user.error();
  if (!signalled.ok()) return Errorf("Logout user failed ({})", signalled.error());
  if (!*ended_user && *signalled == 0) return ErrUserAlreadyLoggedOut;
  return {};
}

Error LinuxUsers::LogoutWithoutCheck(const std::string& name) { return Logout(name); }

Error LinuxUsers::Modify(const UserCtx& user) {
  LOG_INFO(log, "Modify user '{}'", user.Username);
  Error err = SetDisplayName(user.Username, user.DisplayName);
  if (!err) err = SetPrivilege(user.Username, user.Privilege);
  if (!err) return SetEnabled(user.Username, user.IsEnabled());
  // A record that disables the account still does so when an earlier step failed: a privilege
  // that cannot be lowered must not keep a disabled user able to sign in.
  if (!user.IsEnabled()) {
    if (Error disable = SetEnabled(user.Username, false)) {
      LOG_ERROR(log, "Modify: unable to disable '{}' ({})", user.Username, disable);
    }
  }
  return err;
}

Error LinuxUsers::Remove(const UserCtx& user) {
  LOG_INFO(log, "Remove user '{}'", user.Username);
  Result<Account> account = findAccount(user.Username);
  if (!account.ok()) return account.error();
  const std::string& name = account->entry.name;
  if (!IsValidAccountName(name)) return InvalidName(name);
  std::vector<std::string> argv = accountTool("userdel");
  argv.push_back(name);
  return runTool(argv);
}

Error LinuxUsers::Rename(const std::string& old_name, const std::string& new_name) {
  if (!IsValidAccountName(new_name)) return InvalidName(new_name);
  Result<AccountTable> table = readAccounts();
  if (!table.ok()) return table.error();
  const PasswdEntry* account = table->FindPerson(old_name);
  if (account == nullptr) return NotFound(old_name);
  const std::string current = account->name;
  if (!IsValidAccountName(current)) return InvalidName(current);
  // A system account never gives up its name: not to this rename, and not to a conflict rename
  // that would move it away first.
  if (const PasswdEntry* system = table->FindSystem(new_name)) {
    return Errorf("unable to rename '{}' to '{}': {} '{}'", current, new_name, ErrNameOfSystemAccount, system->name);
  }
  for (const auto& e : table->entries) {
    if (e.name != current && IsPeopleAccount(e, table->defs) && user::SameUsername(e.name, new_name)) {
      return ErrUserAlreadyExistsWhileRename;
    }
  }
  if (current == new_name) return {};
  std::vector<std::string> argv = accountTool("usermod");
  argv.insert(argv.end(), {"-l", new_name, current});
  return runTool(argv);
}

Error LinuxUsers::SetDisplayName(const std::string& name, const std::string& display_name) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  const std::string& current = account->entry.name;
  if (!IsValidAccountName(current)) return InvalidName(current);
  std::string gecos = GecosWithFullName(account->entry.gecos, SanitizeFullName(display_name));
  if (gecos == account->entry.gecos) return {};
  std::vector<std::string> argv = accountTool("usermod");
  argv.insert(argv.end(), {"-c", gecos, current});
  return runTool(argv);
}

Error LinuxUsers::SetEnabled(const std::string& name, bool enabled) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  const std::string& current = account->entry.name;
  if (!IsValidAccountName(current)) return InvalidName(current);

  Result<LockState> state = lockState(account->entry);
  if (!state.ok()) return state.error();
  // Already as wanted; a disabled account is both locked and expired, so that neither a
  // password nor a key opens it.
  if (enabled ? !state->disabled() : (state->locked && state->expired)) return {};

  std::vector<std::string> argv = accountTool("usermod");
  if (enabled) {
    if (state->no_password) return Errorf("unable to enable '{}': it has no password to unlock", current);
    if (state->locked) argv.emplace_back("-U");
    if (state->expired) argv.insert(argv.end(), {"-e", ""});
  } else {
    if (!state->locked) argv.emplace_back("-L");
    if (!state->expired) argv.insert(argv.end(), {"-e", "1"});
  }
  argv.push_back(current);
  if (Error err = runTool(argv)) return err;

  // usermod reports success even when it leaves a password locked; check the result.
  Result<LockState> after = lockState(account->entry);
  if (!after.ok()) return after.error();
  if (after->disabled() == enabled) {
    return Errorf("unable to {} '{}': the account state did not change", enabled ? "enable" : "disable", current);
  }
  return {};
}

Error LinuxUsers::setGroupMembership(const PasswdEntry& entry, const std::vector<GroupEntry>& groups,
                                     const std::string& group, bool member) const {
  const GroupEntry* g = FindGroup(groups, group);
  std::vector<std::string> argv = accountTool("usermod");
  if (member) {
    if (!g) return Errorf("group '{}' not found", group);
    if (HasMember(*g, entry)) return {};
    argv.insert(argv.end(), {"-a", "-G", group, entry.name});
  } else {
    bool listed = false;
    if (g) {
      for (const auto& m : g->members) listed = listed || m == entry.name;
    }
    if (!listed) return {};
    argv.insert(argv.end(), {"-r", "-G", group, entry.name});
  }
  return runTool(argv);
}

Error LinuxUsers::SetPrivilege(const std::string& name, const std::string& privilege) {
  Result<Account> account = findAccount(name);
  if (!account.ok()) return account.error();
  if (!IsValidAccountName(account->entry.name)) return InvalidName(account->entry.name);
  Result<std::vector<GroupEntry>> groups = readGroups();
  if (!groups.ok()) return groups.error();
  Result<std::string> admin = adminGroup(*groups);
  if (!admin.ok()) return admin.error();
  bool to_admin = privilege == context::kPrivilegeAdministrator;
  // The primary group cannot be left with usermod -r -G: such an administrator stays one.
  const GroupEntry* admin_entry = FindGroup(*groups, *admin);
  if (!to_admin && admin_entry && admin_entry->gid == account->entry.gid) {
    return Errorf("unable to make '{}' an ordinary user: '{}' is its primary group", account->entry.name, *admin);
  }
  const std::string& leave = to_admin ? options_.users_group : *admin;
  const std::string& join = to_admin ? *admin : options_.users_group;
  if (Error err = setGroupMembership(account->entry, *groups, leave, false)) return err;
  return setGroupMembership(account->entry, *groups, join, true);
}

}  // namespace q9::user::linux_accounts
