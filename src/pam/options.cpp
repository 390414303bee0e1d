/*
 * Turns the module's argument list into Options, starting from the defaults. Each argument is
 * tried as a bare flag, then as key=value, and its text is checked before it is accepted. One that
 * does not pass is listed in ignored and reading goes on.
 */
#include "options.h"

#include <charconv>

namespace q9::pam {

namespace {

// The '=' must follow the key directly, so "otp" does not match "otp_state=/x". The value may be
// empty.
bool Value(std::string_view arg, std::string_view key, std::string_view& value) {
  if (!arg.starts_with(key) || arg.size() <= key.size() || arg[key.size()] != '=') return false;
  value = arg.substr(key.size() + 1);
  return true;
}

bool ParseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text: 120 passes, while 0, 121 and "10s" fail and leave out
  // unchanged.
  if (ec != std::errc() || end != text.data() + text.size() || seconds == 0 ||
      std::chrono::seconds(seconds) > kMaxTimeout) {
    return false;
  }
  out = std::chrono::seconds(seconds);
  return true;
}

bool ParseOtp(std::string_view text, OtpMode& out) {
  if (text == "off") {
    out = OtpMode::kOff;
  } else if (text == "if_set") {
    out = OtpMode::kIfSet;
  } else if (text == "required") {
    out = OtpMode::kRequired;
  } else {
    out = OtpMode::kRequired;  // a misspelt mode must not weaken the sign-in
    return false;
  }
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    if (argv == nullptr || argv[i] == nullptr) continue;
    std::string_view arg = argv[i];
    std::string_view value;
    bool ok = true;
    if (arg == "use_first_pass") {
      o.use_first_pass = true;
    } else if (arg == "try_first_pass") {
      o.try_first_pass = true;
    } else if (arg == "debug") {
      o.debug = true;
    } else if (Value(arg, "socket", value)) {
      ok = value.starts_with('/');
      if (ok) o.socket = value;
    } else if (Value(arg, "timeout", value)) {
      ok = ParseSeconds(value, o.timeout);
    } else if (Value(arg, "otp", value)) {
      // A bad mode is both stored as kRequired and listed, so it also overrides an earlier
      // otp=off.
      ok = ParseOtp(value, o.otp);
    } else if (Value(arg, "otp_state", value)) {
      ok = value.starts_with('/');
      if (ok) o.otp_state = value;
    } else {
      ok = false;
    }
    if (!ok) o.ignored.emplace_back(arg);
  }
  return o;
}

}  // namespace q9::pam
