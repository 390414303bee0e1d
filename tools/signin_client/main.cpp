// signin_client: plays the sign-in component against a running agent. See README.md.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/secret.h"
#include "signin/client.h"
#include "signin/srp_client.h"

namespace {

constexpr const char* kDefaultPipe = R"(\\.\pipe\velsq9ia-service)";

// Returns the exit status for wrong usage, so that callers can write "return Usage()".
int Usage() {
  std::cerr << "usage:\n"
               "  signin_client [options] call <action> [<data-json>]\n"
               "  signin_client [options] login <username> [<action> [<data-json>]]...\n"
               "  signin_client [--hash-type <name>] verifier <user-id> [<salt-hex>]\n"
               "options:\n"
               "  --pipe <name-or-path>   pipe name or socket path (default: "
            << kDefaultPipe
            << ")\n"
               "  --trust-own-user        also talk to an agent that runs as this user, not only to one that runs\n"
               "                          as root (LocalSystem): a development agent, the agent under Wine\n"
               "  --timeout <seconds>     how long to wait for each answer (default 30)\n"
               "  --hash-type <name>      password method instead of the one the agent names (srp-sha256, argon2id)\n"
               "  --wrong-proof           send a wrong client proof (the agent answers code 3)\n"
               "  --refuse-check          answer \"check\" false (the agent answers code 1)\n"
               "The password is read from $Q9_SIGNIN_PASSWORD, else from the first line of standard input.\n"
               "Every answer is printed as one JSON line; the exit status is 0 when all succeeded, 1 when an\n"
               "answer reported a failure, 2 on a usage or connection error.\n";
  return 2;
}

// A variable that is set but empty still counts, giving an empty password without reading standard
// input. A trailing carriage return is dropped, so a line ending in CR LF gives the same password
// as one ending in LF.
std::string ReadPassword() {
  if (const char* env = std::getenv("Q9_SIGNIN_PASSWORD"); env != nullptr) return env;
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Strict on purpose of the exit status: {"success":true} passes, while {"success":1}, a missing
// field, an array or text that is not JSON all count as failures.
bool Succeeded(const std::string& answer) {
  auto v = q9::json::Parse(answer);
  if (!v.ok() || !v->is_object()) return false;
  auto it = v->find("success");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pipe = kDefaultPipe;
  q9::signin::TrustedServer trust = q9::signin::TrustedServer::kSystem;
  q9::signin::AuthOptions options;
  int timeout_seconds = 30;
  size_t i = 0;
  // Options end at the first argument without "--", so they must stand before the command. With
  // "--timeout 5 login bob", value() moves i to the 5, the loop steps on to "login" and stops
  // there.
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    const std::string& opt = args[i];
    // Moves the loop's own i past the value. When the option is the last argument it returns an
    // empty string, and the check after the loop then prints the usage because no command is left.
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (opt == "--pipe") {
      pipe = value();
    } else if (opt == "--trust-own-user") {
      trust = q9::signin::TrustedServer::kSystemOrSelf;
    } else if (opt == "--timeout") {
      // atoi gives 0 for text that is not a number; the Dial call below turns zero and negative
      // values into 30.
      timeout_seconds = std::atoi(value().c_str());
    } else if (opt == "--hash-type") {
      options.hash_type_override = value();
    } else if (opt == "--wrong-proof") {
      options.wrong_proof = true;
    } else if (opt == "--refuse-check") {
      options.refuse_server = true;
    } else {
      return Usage();
    }
  }
  if (i >= args.size()) return Usage();
  std::string command = args[i++];

  if (command == "verifier") {
    // i now stands at the user id. For "verifier u-bob ab12" there are 3 arguments and i is 1, so
    // i + 2 equals the size and a salt was given; more or fewer arguments are refused.
    if (i + 1 != args.size() && i + 2 != args.size()) return Usage();
    bool given_salt = i + 2 == args.size();
    // With a salt given, the verifier alone (srp-sha256 unless --hash-type names another);
    // otherwise a fresh salt and the record's four fields (argon2id unless --hash-type says).
    std::string method_name = !options.hash_type_override.empty() ? options.hash_type_override
                              : given_salt                        ? std::string(q9::signin::kSrpSha256Name)
                                                                  : std::string(q9::signin::kArgon2idName);
    // An unknown method is refused before the password is read, so the user is not asked for it in
    // vain.
    auto method = q9::signin::ParseMethod(method_name);
    if (!method.ok()) {
      std::cerr << method.error().message() << "\n";
      return 2;
    }
    std::string password = ReadPassword();
    q9::Result<std::string> printed = q9::Error::New("no result");
    if (given_salt) {
      auto salt = q9::signin::HexToBytes(args[i + 1]);
      // Argon2id needs its parameters to derive anything, and the defaults are used as the command
      // line has no way to name others. The other method gets an empty text.
      std::string meta = *method == q9::signin::Method::kArgon2id
                             ? q9::signin::FormatArgon2Meta(q9::signin::kArgon2Default)
                             : std::string();
      // The user id goes into the derivation along with the salt and the password. A salt that
      // does not decode travels on as the error of x and then of printed, so one check at the end
      // covers both.
      auto x = salt.ok() ? q9::signin::DeriveX(method_name, meta, *salt, args[i], password)
                         : q9::Result<std::string>(salt.error());
      printed = x.ok() ? q9::signin::VerifierHex(*x) : q9::Result<std::string>(x.error());
      // x is the secret the verifier is made from, so it is wiped as soon as the verifier text
      // exists.
      if (x.ok()) q9::WipeString(*x);
    } else {
      auto issued = q9::signin::IssueVerifier(*method, args[i], password);
      if (issued.ok()) {
        // Uses the field names of the server's user record, so the printed line can be put into
        // one.
        printed = q9::json::Value{{"hashType", issued->hash_type},
                                  {"hashMeta", issued->hash_meta},
                                  {"srpVerifier", issued->verifier_hex},
                                  {"srpSalt", issued->salt_hex}}
                      .dump();
      } else {
        printed = issued.error();
      }
    }
    // Wiped before the result is examined, so the success and the failure path both pass through
    // here.
    q9::WipeString(password);
    if (!printed.ok()) {
      std::cerr << printed.error().message() << "\n";
      return 2;
    }
    std::cout << *printed << "\n";
    return 0;
  }
  if (command != "call" && command != "login") return Usage();
  // Both commands need one more argument, an action or a username; this check is what makes the
  // unchecked args[i++] below valid.
  if (i >= args.size()) return Usage();

  auto client = q9::signin::Client::Dial(pipe, std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 30), trust);
  if (!client.ok()) {
    std::cerr << "connect: " << client.error().message() << "\n";
    return 2;
  }
  bool all_ok = true;

  std::vector<std::pair<std::string, std::string>> calls;
  if (command == "login") {
    std::string username = args[i++];
    std::string password = ReadPassword();
    auto outcome = (*client)->Auth(username, password, options);
    q9::WipeString(password);
    // An error here means the handshake could not be carried through, and gives status 2. A
    // refusal by the agent arrives as an outcome with ok false, and gives status 1.
    if (!outcome.ok()) {
      std::cerr << "auth: " << outcome.error().message() << "\n";
      return 2;
    }
    // Printed before ok is tested, so the answer that carries the refusal is shown too.
    for (const auto& r : outcome->responses) std::cout << r << "\n";
    if (!outcome->ok) {
      std::cerr << "auth failed at step " << outcome->step << ": code " << outcome->code << " (" << outcome->reason
                << ")\n";
      return 1;
    }
    if (i >= args.size()) {
      q9::json::Value data{{"username", username}};
      // The username comes from the command line and may not be valid UTF-8. With the replace
      // handler dump substitutes the bad bytes instead of throwing.
      calls.emplace_back("get_random_key", data.dump(-1, ' ', false, q9::json::Value::error_handler_t::replace));
    }
  }
  for (; i < args.size(); ++i) {
    std::string action = args[i];
    std::string data;
    // An argument is data only if it starts with "{" or "["; otherwise it is the next action. So
    // the arguments a {"x":1} b make two calls: a with the object, and b without data.
    if (i + 1 < args.size() && (args[i + 1].starts_with("{") || args[i + 1].starts_with("["))) data = args[++i];
    calls.emplace_back(action, data);
  }
  for (const auto& [action, data] : calls) {
    // The calls go out in order on the connection the login used. A call that fails outright ends
    // the run with status 2, while an answer reporting failure only makes the final status 1 and
    // the remaining calls still run.
    auto answer = (*client)->Call(action, data);
    if (!answer.ok()) {
      std::cerr << action << ": " << answer.error().message() << "\n";
      return 2;
    }
    std::cout << *answer << "\n";
    all_ok = all_ok && Succeeded(*answer);
  }
  return all_ok ? 0 : 1;
}
