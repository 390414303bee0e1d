/*
 * Turns the text of the account files into records and reads such files from below a given root.
 * The passwd, group and shadow parsers share ForEachRecord, which splits lines into fields and
 * drops unusable ones, while login.defs has its own scan for keys and values. The parsers report
 * no errors: a bad line is skipped, or a default stays in place. The split fields are views into
 * the caller's text, so the records copy what they keep.
 */
#include "user/linux/account_files.h"

#include <charconv>

#include "base/error.h"
#include "platform/file.h"

namespace q9::user::linux_accounts {
namespace {

// Empty fields are kept so that later ones hold their positions: "a::b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view line, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    parts.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "12x", "+5" and a value beyond int64_t all give nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `fn` with the fields of every database line that has at least `min_fields` fields.
template <class Fn>
void ForEachRecord(std::string_view text, size_t min_fields, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a further newline the rest of the text is the last line, and removing it all ends
    // the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    auto fields = Split(line, ':');
    if (fields.size() < min_fields || fields[0].empty()) continue;
    fn(fields);
  }
}

}  // namespace

// Both ends of the range count as people. The separate zero test keeps root out even when UID_MIN
// is set to 0.
bool IsPeopleAccount(const PasswdEntry& entry, const LoginDefs& defs) {
  return entry.uid != 0 && entry.uid >= defs.uid_min && entry.uid <= defs.uid_max;
}

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  ForEachRecord(text, 7, [&](const std::vector<std::string_view>& f) {
    auto uid = ParseNumber(f[2]);
    auto gid = ParseNumber(f[3]);
    // This leaves the lambda only, so one bad id drops its own line and parsing goes on.
    if (!uid || !gid) return;
    out.push_back(PasswdEntry{std::string(f[0]), std::string(f[1]), *uid, *gid, std::string(f[4]), std::string(f[5]),
                              std::string(f[6])});
  });
  return out;
}

std::vector<GroupEntry> ParseGroup(std::string_view text) {
  std::vector<GroupEntry> out;
  ForEachRecord(text, 4, [&](const std::vector<std::string_view>& f) {
    auto gid = ParseNumber(f[2]);
    if (!gid) return;
    GroupEntry g{std::string(f[0]), *gid, {}};
    if (!f[3].empty()) {
      for (auto m : Split(f[3], ',')) {
        // Stray commas, as in "a,,b", must not produce a member with an empty name.
        if (!m.empty()) g.members.emplace_back(m);
      }
    }
    out.push_back(std::move(g));
  });
  return out;
}

std::vector<ShadowEntry> ParseShadow(std::string_view text) {
  std::vector<ShadowEntry> out;
  ForEachRecord(text, 2, [&](const std::vector<std::string_view>& f) {
    ShadowEntry s{std::string(f[0]), std::string(f[1]), std::nullopt};
    // The expiry date is the eighth field. A shorter line, or a field that is not a number, leaves
    // it absent and still keeps the entry.
    if (f.size() > 7) s.expire = ParseNumber(f[7]);
    out.push_back(std::move(s));
  });
  return out;
}

LoginDefs ParseLoginDefs(std::string_view text) {
  LoginDefs defs;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counting '\r' as a space keeps it out of the value when lines end in "\r\n".
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    auto skip = [&](std::string_view s) {
      while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
      return s;
    };
    line = skip(line);
    if (line.empty() || line[0] == '#') continue;
    size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    std::string_view key = line.substr(0, end);
    std::string_view value = skip(line.substr(end));
    size_t vend = 0;
    while (vend < value.size() && !is_space(value[vend])) ++vend;
    // The value stops at the first space, so "UID_MIN 500 # note" gives "500".
    value = value.substr(0, vend);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "UID_MIN") {
      // A value that is not a number leaves the earlier one, at first the default 1000. When the
      // key is repeated, the last valid number wins.
      if (auto n = ParseNumber(value)) defs.uid_min = *n;
    } else if (key == "UID_MAX") {
      if (auto n = ParseNumber(value)) defs.uid_max = *n;
    } else if (key == "ENCRYPT_METHOD") {
      defs.encrypt_method = std::string(value);
    }
  }
  return defs;
}

std::string GecosFullName(std::string_view gecos) { return std::string(gecos.substr(0, gecos.find(','))); }

std::string GecosWithFullName(std::string_view gecos, std::string_view full_name) {
  size_t comma = gecos.find(',');
  std::string out(full_name);
  // The tail is taken with its comma: "Old Name,Room 4" becomes "New Name,Room 4". Without a comma
  // the whole field is replaced.
  if (comma != std::string_view::npos) out += gecos.substr(comma);
  return out;
}

Result<std::string> ReadEtcFile(const std::string& root, std::string_view name) {
  std::string path = root;
  // An empty root means the real file system: "" leads to "/etc/passwd", and "/mnt" to
  // "/mnt/etc/passwd".
  if (path.empty() || path.back() != '/') path += '/';
  path += "etc/";
  path += name;
  Result<platform::File> file = platform::OpenFile(path, platform::kRead, 0);
  if (!file.ok()) return Errorf("unable to read '{}' ({})", path, file.error());
  Result<std::string> text = file->ReadAll();
  if (!text.ok()) return Errorf("unable to read '{}' ({})", path, text.error());
  return std::move(text).value();
}

}  // namespace q9::user::linux_accounts
