#include "user/force_rename.h"

#include <fmt/format.h>

namespace q9::user {
namespace {

// Applies a Go-style format to (name, i): each verb takes the next argument in its natural text
// form; "%%" is a percent sign.
std::string ApplyFormat(std::string_view format, std::string_view name, int i) {
  std::string out;
  int arg = 0;
  for (size_t k = 0; k < format.size(); ++k) {
    char c = format[k];
    if (c != '%' || k + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++k];
    if (verb == '%') {
      out += '%';
    } else if (arg == 0) {
      out += name;
      ++arg;
    } else if (arg == 1) {
      out += std::to_string(i);
      ++arg;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

// The longest prefix of `s` of at most `n` bytes that does not end inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string GetNameForRename(std::string_view format, std::string_view name, int i) {
  if (i == 0) return std::string(name);
  std::string s = ApplyFormat(format, name, i);
  if (s.size() <= kMaxConflictNameBytes) return s;
  size_t over = s.size() - kMaxConflictNameBytes;
  size_t keep = over >= name.size() ? 0 : name.size() - over;
  return ApplyFormat(format, CutUtf8(name, keep), i);
}

Error ForceRenameWith(UserInterface& accounts, logger::CLogger& log, const std::string& old_name,
                      const std::string& new_name, std::string_view conflict_format, int max_attempts) {
  Error err = accounts.Rename(old_name, new_name);
  if (!Is(err, ErrUserAlreadyExistsWhileRename)) return err;
  for (int i = 1; i <= max_attempts; ++i) {
    std::string candidate = GetNameForRename(conflict_format, new_name, i);
    err = accounts.Rename(new_name, candidate);
    if (Is(err, ErrUserAlreadyExistsWhileRename)) continue;
    if (err) return err;
    LOG_INFO(log, "Conflict user '{}' is renamed to '{}'", new_name, candidate);
    return accounts.Rename(old_name, new_name);
  }
  return ErrUserAlreadyExistsWhileRename;
}

}  // namespace q9::user
