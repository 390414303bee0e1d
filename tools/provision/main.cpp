// q9-provision: prepares a data folder for the agent, standing in for the installation, and the
// development server's record of the device.
//
//   q9-provision --root DIR --server-state FILE [--tenant T] [--domain HOST:PORT]
//                [--status newly_installed] [--server-status updated] [--cert-store DIR] [--force]
//
// --root sets Q9_PROGRAMDATA (the agent's data folder is DIR/Velistra/Q9IdentityAgent).
#include <iostream>
#include <string>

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
    } else {
      std::cerr << "usage: q9-provision --root DIR --server-state FILE [--tenant T] [--domain HOST:PORT]\n"
                   "                    [--status WORD] [--server-status WORD] [--cert-store DIR] [--force]\n";
      return 2;
    }
  }
  q9::tools::DeviceRecord record;
  std::string random_key;
  if (q9::Error err = q9::tools::Provision(options, &record, &random_key)) {
    std::cerr << "q9-provision: " << err.message() << "\n";
    return 1;
  }
  std::cout << "data folder " << q9::utils::GetDataFolder().value_or("?") << "\ndevice " << record.device_uuid
            << "\ntenant " << record.tenant << "\nrandom key sha256 " << q9::tools::Sha256Hex(random_key) << "\n";
  return 0;
}
