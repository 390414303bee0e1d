#include "platform/win32/private_dacl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace q9::platform::win32 {

namespace {

// SDDL aliases of the SIDs the rules below name, with their numeric forms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kAliases = {{
    {"SY", "S-1-5-18"},      // LocalSystem
    {"BA", "S-1-5-32-544"},  // Administrators
    {"WD", "S-1-1-0"},       // Everyone
    {"AU", "S-1-5-11"},      // Authenticated Users
    {"BU", "S-1-5-32-545"},  // Users
    {"BG", "S-1-5-32-546"},  // Guests
    {"AN", "S-1-5-7"},       // Anonymous
    {"IU", "S-1-5-4"},       // Interactive
    {"NU", "S-1-5-2"},       // Network
    {"CO", "S-1-3-0"},       // Creator Owner
    {"CG", "S-1-3-1"},       // Creator Group
    {"OW", "S-1-3-4"},       // Owner Rights
}};

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";

// Full control; inherited by files and folders below when on a folder.
constexpr std::string_view kFullControl = "FA";
constexpr std::string_view kFolderInheritance = "OICI";
// FILE_TRAVERSE: pass through the folder, neither list nor read it.
constexpr std::string_view kTraverse = "0x20";

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A SID in one spelling: the numeric form for the aliases above, upper case otherwise.
std::string CanonicalSid(std::string_view sid) {
  std::string upper = Upper(sid);
  for (const auto& [alias, numeric] : kAliases) {
    if (upper == alias) return std::string(numeric);
  }
  return upper;
}

// The alias of a canonical SID when it has one, as Windows writes it.
std::string Spelled(const std::string& canonical_sid) {
  for (const auto& [alias, numeric] : kAliases) {
    if (canonical_sid == numeric) return std::string(alias);
  }
  return canonical_sid;
}

bool IsEverybody(const std::string& canonical_sid) {
  return std::any_of(kAliases.begin() + 2, kAliases.end(),
                     [&](const auto& alias) { return canonical_sid == alias.second; });
}

struct Ace {
  std::string text;  // "(...)" as written
  std::string type;
  std::string flags;
  std::string rights;  // upper case, as written
  std::string sid;     // canonical
};

// A traverse-only grant, however it is spelled: "0x20" as this side writes it, "WP" as the
// system writes the same bit back (its SDDL names 0x20 by the directory-service right).
bool IsTraverseGrant(const Ace& ace, const std::string& canonical_sid) {
  return ace.type == "A" && ace.flags.empty() && ace.sid == canonical_sid &&
         (ace.rights == "0X20" || ace.rights == "WP" || ace.rights == "0X00000020");
}

struct Dacl {
  std::string flags;  // between "D:" and the first entry
  std::vector<Ace> aces;
};

// The fields of "(type;flags;rights;object;inherited object;sid[;condition])"; a condition may
// hold parentheses and semicolons of its own.
std::optional<Ace> ParseAce(std::string_view text) {
  std::vector<std::string_view> fields;
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '(') ++depth;
    if (inner[i] == ')') --depth;
    if (inner[i] == ';' && depth == 0 && fields.size() < 6) {
      fields.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  fields.push_back(inner.substr(start));
  if (fields.size() < 6) return std::nullopt;
  return Ace{std::string(text), Upper(fields[0]), Upper(fields[1]), Upper(fields[2]), CanonicalSid(fields[5])};
}

std::optional<Dacl> ParseDacl(std::string_view text) {
  Dacl dacl;
  if (text.empty()) return dacl;
  if (text.size() < 2 || Upper(text.substr(0, 2)) != "D:") return std::nullopt;
  text.remove_prefix(2);
  size_t first = text.find('(');
  dacl.flags = Upper(text.substr(0, first));
  if (first == std::string_view::npos) return dacl;
  text.remove_prefix(first);
  while (!text.empty()) {
    if (text.front() != '(') return std::nullopt;
    int depth = 0;
    size_t end = 0;
    for (; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && --depth == 0) break;
    }
    if (end == text.size()) return std::nullopt;
    std::optional<Ace> ace = ParseAce(text.substr(0, end + 1));
    if (!ace) return std::nullopt;
    dacl.aces.push_back(std::move(*ace));
    text.remove_prefix(end + 1);
  }
  return dacl;
}

bool HasFlag(const std::string& flags, std::string_view flag) {
  for (size_t i = 0; i + flag.size() <= flags.size(); i += 2) {
    if (std::string_view(flags).substr(i, flag.size()) == flag) return true;
  }
  return false;
}

bool IsDeny(const Ace& ace) { return ace.type == "D" || ace.type == "OD" || ace.type == "XD"; }

// The protection flag alone: "P" or nothing. NO_ACCESS_CONTROL (a null list) is kept as it is.
std::string Protection(const std::string& flags) {
  if (flags.find("NO_ACCESS_CONTROL") != std::string::npos) return "NO_ACCESS_CONTROL";
  return flags.find('P') != std::string::npos ? "P" : "";
}

}  // namespace

Result<std::string> PrivateDacl(const PrivateDaclInput& input) {
  std::optional<Dacl> current = ParseDacl(input.current);
  if (!current) return Errorf("unreadable access list '{}'", input.current);
  const std::string agent = CanonicalSid(input.agent_sid);
  std::vector<std::string> privileged = {std::string(kLocalSystem), std::string(kAdministrators)};
  if (!agent.empty() && std::find(privileged.begin(), privileged.end(), agent) == privileged.end()) {
    privileged.push_back(agent);
  }
  auto is_privileged = [&](const std::string& sid) {
    return std::find(privileged.begin(), privileged.end(), sid) != privileged.end();
  };

  std::vector<std::string> denied;
  std::vector<std::string> allowed;
  std::vector<Ace> kept;
  auto add_once = [](std::vector<std::string>& list, std::string ace) {
    if (std::find(list.begin(), list.end(), ace) == list.end()) list.push_back(std::move(ace));
  };
  for (const Ace& ace : current->aces) {
    if (HasFlag(ace.flags, "ID")) continue;  // inherited
    if (is_privileged(ace.sid) || IsEverybody(ace.sid)) continue;
    add_once(IsDeny(ace) ? denied : allowed, ace.text);
    kept.push_back(ace);
  }

  // Denials first, as Windows orders explicit entries.
  std::string out = "D:P";
  for (const std::string& ace : denied) out += ace;
  const std::string_view inheritance = input.is_folder ? kFolderInheritance : std::string_view();
  for (const std::string& sid : privileged) {
    out += fmt::format("(A;{};{};;;{})", inheritance, kFullControl, Spelled(sid));
  }
  for (const std::string& ace : allowed) out += ace;
  if (input.is_folder) {
    std::vector<std::string> traverse;
    for (const std::string& sid : input.pass_through_sids) {
      std::string canonical = CanonicalSid(sid);
      if (canonical.empty() || is_privileged(canonical) || IsEverybody(canonical)) continue;
      // One the list already holds, in whatever spelling, stays where it is.
      if (std::any_of(kept.begin(), kept.end(), [&](const Ace& ace) { return IsTraverseGrant(ace, canonical); })) {
        continue;
      }
      add_once(traverse, fmt::format("(A;;{};;;{})", kTraverse, Spelled(canonical)));
    }
    for (const std::string& ace : traverse) out += ace;
  }
  return out;
}

bool SameDacl(std::string_view a, std::string_view b) {
  std::optional<Dacl> left = ParseDacl(a);
  std::optional<Dacl> right = ParseDacl(b);
  if (!left || !right) return false;
  if (Protection(left->flags) != Protection(right->flags) || left->aces.size() != right->aces.size()) return false;
  for (size_t i = 0; i < left->aces.size(); ++i) {
    if (Upper(left->aces[i].text) != Upper(right->aces[i].text)) return false;
  }
  return true;
}

}  // namespace q9::platform::win32
