/*
 * Builds two matching halves of one device: the files the agent reads from its data folder, and
 * the DeviceRecord saved for the development server. Provision drives the steps in a fixed order
 * and stops at the first error, leaving what was already written. The 16-byte device key goes into
 * both halves; the RSA private key goes to the agent's side and its public half to the record; the
 * master key goes into the record, while the folder gets only the random key sealed under it. The
 * folder is restricted before keys go in, and the server's record is saved last.
 */
#include "provision.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "crypto/cipher.h"
#include "crypto/file_protection.h"
#include "crypto/private_key.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "device_uuid/device_uuid.h"
#include "device_uuid/signature.h"
#include "platform/file.h"
#include "platform/private_access.h"
#include "platform/unavailable.h"
#include "server_crypto.h"
#include "user_issue.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::tools {
namespace {

namespace fs = std::filesystem;

// Creates or truncates, so a rerun with a shorter value leaves no tail of the old one. The default
// mode 0600 limits the file to its owner.
Error WriteKey(const std::string& name, const std::string& value, unsigned mode = 0600) {
  auto path = utils::GetDataFolder(name);
  if (!path.ok()) return path.error();
  return utils::WriteFile(*path, value, platform::kWrite | platform::kCreate | platform::kTruncate, mode);
}

// The device's random key row (type 1), as the product's other program writes it.
Error InsertRandomKey(const std::string& sealed) {
  auto path = utils::GetDataFolder("random.db");
  if (!path.ok()) return path.error();
  sqlite3* db = nullptr;
  if (sqlite3_open(path->c_str(), &db) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails. The message belongs to that
    // handle, so it is formatted before the close.
    Error err = Errorf("open '{}': {}", *path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return err;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "REPLACE INTO random (userid, value, type, algo) VALUES (?, ?, 1, 'AES-GCM');";
  Error err;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    err = Errorf("prepare: {}", sqlite3_errmsg(db));
  } else {
    sqlite3_bind_text(stmt, 1, "device", -1, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the blob, while the literal above can be
    // SQLITE_STATIC because it outlives the statement.
    sqlite3_bind_blob(stmt, 2, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) err = Errorf("insert the random key: {}", sqlite3_errmsg(db));
  }
  // Finalizing comes before closing, since sqlite3_close refuses a connection that still has
  // statements. After a failed prepare stmt is null, which finalize accepts; err already holds its
  // own text by now.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return err;
}

// The certificate the verifier store is shared with; one made before is kept.
Error AddServiceAccountCertificate(const std::string& store_root) {
  fs::path dir = fs::path(store_root) / std::string(crypto::kTrustedPeopleStore);
  fs::path file = dir / (std::string(db::kProxyAccount) + ".pem");
  std::error_code ec;
  // An error from exists counts as "not there", and the steps below then report the real problem.
  if (fs::exists(file, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return Errorf("create '{}': {}", dir.string(), ec.message());
  std::string pem = TRY(MakeFileEncryptionCertificate(std::string(db::kProxyAccount)));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << pem;
  // Closing first flushes the buffer, so the test of the stream below also catches a write that
  // fails only at the flush.
  out.close();
  if (!out) return Errorf("cannot write '{}'", file.string());
  return {};
}

// An active user's record with its password in clear, for IssueUsers to complete.
nlohmann::ordered_json NewUser(const std::string& name, const std::string& password, bool totp) {
  // The pairs form a JSON object, in this order because the type is ordered_json. For the name
  // "bob" the id is "u-bob". IssueUsers consumes "password" and "totp", so neither reaches the
  // saved record.
  return {{"id", "u-" + name},       {"username", name}, {"displayName", name}, {"password", password},
          {"userStatus", "Active"},  {"uid", 0},         {"gid", 0},          {"totpKey", ""},
          {"privilege", "general"},  {"version", 1},     {"totp", totp}};
}

}  // namespace

Error Provision(const ProvisionOptions& options, DeviceRecord* record_out, std::string* random_key_out) {
  auto folder = utils::GetDataFolder();
  if (!folder.ok()) return folder.error();
  std::error_code ec;
  // private.key marks a provisioned folder. A run that failed before storing it can be repeated
  // without --force.
  if (!options.overwrite && fs::exists(fs::path(*folder) / "private.key", ec)) {
    return Errorf("'{}' is provisioned already (use --force to start over)", *folder);
  }
  for (const char* sub : {"log", "data"}) {
    fs::create_directories(fs::path(*folder) / sub, ec);
    if (ec) return Errorf("create '{}': {}", (fs::path(*folder) / sub).string(), ec.message());
  }
  // As an installation leaves it: the data folder is the agent's alone.
  for (const std::string& dir : {*folder, (fs::path(*folder) / "data").string()}) {
    // Only ErrUnavailable is tolerated, with a warning; any other failure ends the run before a
    // key is written.
    Result<bool> made = platform::MakePrivate(dir);
    if (!made.ok() && Is(made.error(), platform::ErrUnavailable)) {
      std::cerr << "q9-provision: warning: '" << dir << "' left as it is: " << made.error().message() << "\n";
    } else if (!made.ok()) {
      return Errorf("restrict '{}': {}", dir, made.error());
    }
  }
  // Leftovers of an earlier run go before the new keys come in: an old random.db, for one, holds a
  // key sealed under the former master key. A missing file is no error, and ec is not looked at.
  for (const char* stale : {"device_status", "config_version", "random.db", "activity.db", "data/verifier.db",
                            "verifierdb_version", "quit_manager", "agent_version"}) {
    fs::remove(fs::path(*folder) / stale, ec);
  }

  if (Error err = WriteKey("tenant", options.tenant)) return err;
  if (Error err = WriteKey("domain", options.domain)) return err;
  if (Error err = WriteKey("config_version", "3")) return err;
  if (Error err = WriteKey("device_status", options.device_status, 0644)) return err;

  DeviceRecord record;
  record.tenant = options.tenant;
  record.device_status = options.server_status;
  // The same bytes go to "k2" and to the record, so both sides share this key.
  record.device_key = TRY(RandomBytes(16));
  if (Error err = WriteKey("k2", record.device_key)) return err;
  RsaKeyPair key = TRY(GenerateRsaKey(2048));
  record.public_key_pem = key.public_pem;
  if (Error err = crypto::SetPrivateKey(key.private_pkcs1_base64)) return Errorf("SetPrivateKey: {}", err);

  auto signature = device_uuid::CollectDeviceSignature();
  if (!signature.ok()) return Errorf("collect the device signature: {}", signature.error());
  auto signature_path = utils::GetDataFolder("device_signature");
  if (!signature_path.ok()) return signature_path.error();
  if (Error err = device_uuid::SaveToFile(*signature_path, *signature)) return err;
  // Taken from the signature just saved, so the server's record and the agent's file name the same
  // device.
  record.device_uuid = signature->BiosUuid;

  record.master_key = TRY(RandomBytes(32));
  std::string random_key = TRY(RandomBytes(32));
  std::string sealed = TRY(crypto::Encrypt(random_key, record.master_key));
  // Init has to come first, because InsertRandomKey opens the file on its own connection and
  // expects the table to exist.
  if (Error err = db::GetRandomDb().Init()) return Errorf("create random.db: {}", err);
  if (Error err = InsertRandomKey(sealed)) return err;

  if (!options.cert_store.empty()) {
    if (Error err = AddServiceAccountCertificate(options.cert_store)) return err;
  }

  if (!options.users.empty()) {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const std::string& name : options.users) users.push_back(NewUser(name, options.password, options.totp));
    // Replaces the clear-text passwords by verifiers before the record can be saved or returned.
    record.users = TRY(IssueUsers(users, options.hash_type));
  }

  if (!options.server_state.empty()) {
    if (Error err = SaveDeviceRecord(options.server_state, record)) return err;
  }
  // The outputs are filled only when all steps succeeded; on an error the caller's objects stay
  // untouched. The random key is handed out unsealed.
  if (record_out != nullptr) *record_out = record;
  if (random_key_out != nullptr) *random_key_out = random_key;
  return {};
}

}  // namespace q9::tools
