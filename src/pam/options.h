// The module's arguments, as an administrator writes them in a PAM configuration line.
//
//   socket=PATH       the agent's socket (default: the agent's own, /run/velsq9ia-service.sock); the
//                     only way to move it, since login programs run the module with their caller's
//                     environment. Whatever the path, it must be served by root
//   timeout=SECONDS   how long one exchange with the agent may take (default 10, at most 120);
//                     longer than the agent's own wait for the server, so that a silent server
//                     still lets the agent answer from its local records
//   otp=MODE          one-time codes: "if_set" (default: asked when the user has a key),
//                     "required" (a user without a key is refused), "off"; any other
//                     value counts as "required"
//   otp_state=DIR     where the last used one-time-code step of each user is kept
//                     (default /run/velsq9ia-pam; root-only)
//   use_first_pass    take the password an earlier module read; never ask
//   try_first_pass    take the password an earlier module read; ask when it is wrong
//   debug             log each step's outcome (never a secret)
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace q9::pam {

enum class OtpMode { kOff, kIfSet, kRequired };

inline constexpr std::string_view kDefaultOtpState = "/run/velsq9ia-pam";
inline constexpr std::chrono::seconds kDefaultTimeout{10};
inline constexpr std::chrono::seconds kMaxTimeout{120};

struct Options {
  std::string socket;  // empty: the agent's own socket
  std::chrono::milliseconds timeout = kDefaultTimeout;
  OtpMode otp = OtpMode::kIfSet;
  std::string otp_state{kDefaultOtpState};
  bool use_first_pass = false;
  bool try_first_pass = false;
  bool debug = false;
  std::vector<std::string> ignored;  // arguments that were not understood, to be logged
};

// Reads the arguments; a malformed or unknown one is listed in `ignored` and leaves its default
// (a malformed otp= gives "required").
Options ParseOptions(int argc, const char* const* argv);

}  // namespace q9::pam
