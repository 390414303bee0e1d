// q9-provision: prepares a data folder for the agent, standing in for the installation, and the
// development server's record of the device.
//
//   q9-provision --root DIR --server-state FILE [--tenant T] [--domain HOST:PORT]
//                [--status newly_installed] [--server-status updated] [--cert-store DIR] [--force]
//                [--user NAME]... [--hash-type argon2id|srp-sha256] [--totp]
//
// Each --user is an active user of the server's record, id "u-NAME", whose password is read from
// $Q9_SIGNIN_PASSWORD, else from the first line of standard input; --totp gives each user a
// one-time-password key (printed as "totp NAME KEY").
// --root sets Q9_PROGRAMDATA (the agent's data folder is DIR/Velistra/Q9IdentityAgent).
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/secret.h"
#include "platform/registry.h"
#include "provision.h"
#include "server_crypto.h"
#include "utils/data_folder.h"


int main(int argc, char** argv) {
  q9::tools::ProvisionOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--root") {
      if (q9::Error err = q9::platform::SetEnv("Q9_PROGRAMDATA", next())) {
        std::cerr << "q9-provision: " << err.message() << "\n";
        return 1;
      }
    } else if (arg == "--tenant") {
      options.tenant = next();
    } else if (arg == "--domain") {
      options.domain = next();
    } else if (arg == "--status") {
      options.device_status = next();
    } else if (arg == "--server-status") {
      options.server_status = next();
    } else if (arg == "--server-state") {
      options.server_state = next();
    } else if (arg == "--cert-store") {
      options.cert_store = next();
    } else if (arg == "--force") {
      options.overwrite = true;
    } else if (arg == "--user") {
      options.users.push_back(next());
    } else if (arg == "--hash-type") {
      auto method = q9::signin::ParseMethod(next());
      if (!method.ok()) {
        std::cerr << "q9-provision: " << method.error().message() << "\n";
        return 2;
      }
      options.hash_type = *method;
    } else if (arg == "--totp") {
      options.totp = true;
    } else {
      std::cerr << "usage: q9-provision --root DIR --server-state FILE [--tenant T] [--domain HOST:PORT]\n"
                   "                    [--status WORD] [--server-status WORD] [--cert-store DIR] [--force]\n"
                   "                    [--user NAME]... [--hash-type argon2id|srp-sha256] [--totp]\n";
      return 2;
    }
  }
  if (!options.users.empty()) {
    if (const char* env = std::getenv("Q9_SIGNIN_PASSWORD"); env != nullptr) {
      options.password = env;
    } else {
      std::getline(std::cin, options.password);
      if (!options.password.empty() && options.password.back() == '\r') options.password.pop_back();
    }
  }
  q9::tools::DeviceRecord record;
  std::string random_key;
  q9::Error failed = q9::tools::Provision(options, &record, &random_key);
  q9::WipeString(options.password);
  if (failed) {
    std::cerr << "q9-provision: " << failed.message() << "\n";
    return 1;
  }
  std::cout << "data folder " << q9::utils::GetDataFolder().value_or("?") << "\ndevice " << record.device_uuid
            << "\ntenant " << record.tenant << "\nrandom key sha256 " << q9::tools::Sha256Hex(random_key) << "\n";
  for (const auto& user : record.users) {
    std::string key = user.value("totpKey", std::string());
    if (!key.empty()) std::cout << "totp " << user.value("username", std::string()) << " " << key << "\n";
  }
  return 0;
}
