// Prepares a data folder as the installation would, and the matching record of the development
// management server.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "device_record.h"
#include "signin/password_method.h"

namespace q9::tools {

struct ProvisionOptions {
  std::string tenant = "dev-tenant";
  std::string domain = "localhost:8443";  // the server's address, without scheme
  std::string device_status = "newly_installed";
  std::string server_status = "updated";  // what the development server answers to "deviceStatus"
  std::string server_state;               // where the development server's record goes
  bool overwrite = false;                 // replace an existing data folder's keys
  // When set, the service account's file-encryption certificate is written into this
  // certificate-store root ("<dir>/TrustedPeople"), as the installation does.
  std::string cert_store;
  // Users the server hands out, all with the password `password` (their id is "u-<name>"), of
  // the method `hash_type`, each with a one-time-password key when `totp` is set.
  std::vector<std::string> users;
  std::string password;
  signin::Method hash_type = signin::Method::kArgon2id;
  bool totp = false;
};

// Writes into the agent's data folder (found as the agent finds it, so $Q9_PROGRAMDATA
// applies): "tenant", "domain", "config_version", "device_status", "k2", a sealed
// "private.key", the "log" and "data" folders, the first "device_signature" (collected by the
// agent's own code) and "random.db" with the device's random key sealed under a new master key.
// With `cert_store`, adds the service account's certificate there unless one is present.
// Then writes the server's record of this device, with the users of `options`, to `server_state`.
// `random_key_out`, when given, receives the device's random key (for a fingerprint).
Error Provision(const ProvisionOptions& options, DeviceRecord* record_out = nullptr,
                std::string* random_key_out = nullptr);

}  // namespace q9::tools
