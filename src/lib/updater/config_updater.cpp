/*
 * Supplies the migration steps and version files for two kinds of stored data, the configuration
 * and the verifier store. Each constructor fills a map from step name to lambda, which the generic
 * update loop searches by name before it calls SetVersion. In both classes the step from 1 to 2
 * just logs, and the real change happens between 2 and 3.
 */
#include "updater/config_updater.h"

#include <filesystem>

#include "updater/log.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::updater {

ConfigUpdater::ConfigUpdater(PrivateKeySealer seal_private_key, PrivateKeyOpener open_private_key)
    : seal_private_key_(std::move(seal_private_key)), open_private_key_(std::move(open_private_key)) {
  // The lambdas hold this object's address, so the map is valid only for this instance, which the
  // deleted copy operations in the header protect.
  steps_ = {{"Updater_1_2", [this] { return Updater_1_2(); }}, {"Updater_2_3", [this] { return Updater_2_3(); }}};
}

Error ConfigUpdater::SetVersion(int version) {
  std::string path = TRY(utils::GetDataFolder("config_version"));
  return WriteVersionFile(path, version);
}

Result<int> ConfigUpdater::getFromVersion() const {
  std::string path = TRY(utils::GetDataFolder("config_version"));
  return ReadVersionFile(path);
}

Error ConfigUpdater::Updater_1_2() {
  LOG_INFO(log, "Do Updater_1_2");
  return {};
}

Error ConfigUpdater::Updater_2_3() {
  LOG_INFO(log, "Do Updater_2_3");
  std::string key2 = TRY(utils::GetDataFolder("key2"));
  std::string k2 = TRY(utils::GetDataFolder("k2"));
  std::error_code ec;
  // With "key2" gone and "k2" present, an earlier run already did the rename. If neither exists,
  // the rename is still tried and its error ends the step.
  const bool moved = !std::filesystem::exists(key2, ec) && std::filesystem::exists(k2, ec);
  if (!moved) {
    std::filesystem::rename(key2, k2, ec);
    if (ec) return Errorf("rename {} {}: {}", key2, k2, ec.message());
  }
  // An earlier run that failed after sealing left a sealed key: sealing it again would lock the
  // private key under two layers that nobody opens.
  if (open_private_key_().ok()) return {};
  std::string private_key_path = TRY(utils::GetDataFolder("private.key"));
  std::string plain = TRY(utils::ReadFileToBytes(private_key_path));
  return seal_private_key_(plain);
}

VerifierdbUpdater::VerifierdbUpdater(std::function<Error()> seal_rows) : seal_rows_(std::move(seal_rows)) {
  steps_ = {{"Updater_1_2", [this] { return Updater_1_2(); }}, {"Updater_2_3", [this] { return Updater_2_3(); }}};
}

Error VerifierdbUpdater::SetVersion(int version) {
  std::string path = TRY(utils::GetDataFolder("verifierdb_version"));
  return WriteVersionFile(path, version);
}

Result<int> VerifierdbUpdater::getFromVersion() const {
  std::string path = TRY(utils::GetDataFolder("verifierdb_version"));
  std::error_code ec;
  // A missing file counts as version 3, so Update finds nothing to do and seals no rows.
  if (!std::filesystem::exists(path, ec)) return getToVersion();
  return ReadVersionFile(path);
}

Error VerifierdbUpdater::Updater_1_2() {
  LOG_INFO(log, "Do Updater_1_2");
  return {};
}

Error VerifierdbUpdater::Updater_2_3() {
  LOG_INFO(log, "Do Updater_2_3");
  // Success here would let Update record version 3 while the rows have no seal.
  if (!seal_rows_) return Error::New("no way to seal the verifier db rows");
  return seal_rows_();
}

}  // namespace q9::updater
