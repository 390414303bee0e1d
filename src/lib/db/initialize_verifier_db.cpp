#include "db/initialize_verifier_db.h"

#include <filesystem>
#include <memory>

#include "crypto/master_key.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "updater/config_updater.h"

namespace q9::db {

namespace {

// Deletes the file, builds an empty store and records the version. False when it gave up.
bool recoverVerifierDb(logger::CLogger& log, updater::VerifierdbUpdater& updater) {
  LOG_ERROR(log, "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  Result<std::string> path = GetVerifierDbPath();
  if (!path.ok()) {
    LOG_ERROR(log, "db.GetVerifierDbPath failed, {}", path.error());
    return false;
  }
  std::error_code ec;
  bool removed = std::filesystem::remove(*path, ec);
  if (!removed) {
    // A file that is not there cannot be removed either.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    LOG_ERROR(log, "os.Remove failed, remove {}: {}", *path, ec.message());
    return false;
  }
  // The write-ahead log of the deleted file must not be replayed into the new one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(*path + suffix, ec);
  std::filesystem::remove(SealPathOf(*path), ec);
  if (Error err = GetVerifierDb().Init()) {
    LOG_ERROR(log, "Unable to init verifier db ({})", err);
    return false;
  }
  if (Error err = updater.SetVersion(kVerifierDbVersion)) {
    LOG_ERROR(log, "SetVersion for Verifierdb failed ({})", err);
    return false;
  }
  LOG_INFO(log, "recover verifier db success");
  return true;
}

}  // namespace

Error initializeVerifierDb(logger::CLogger& log) {
  Result<std::string> sealed = GetRandomDb().RandomKeyByMaster();
  if (!sealed.ok()) {
    LOG_ERROR(log, "Unable to get encRKey ({})", sealed.error());
    return sealed.error();
  }
  {
    // Proves that the master key opens the device's random key; the key itself is not kept.
    Result<std::shared_ptr<crypto::Protector>> key = crypto::MasterDecrypt(*sealed);
    if (!key.ok()) {
      LOG_ERROR(log, "Unable to create r key protector ({})", key.error());
      return key.error();
    }
  }

  // A store of an agent that kept no seals: its rows are taken over as they stand, once.
  updater::VerifierdbUpdater updater([] {
    TRY(GetVerifierDb().Init());
    return GetVerifierDb().SealExistingRows();
  });
  Error failed;
  if (Error err = updater::Update(updater)) {
    LOG_ERROR(log, "Update verifier db failed {}", err);
    failed = err;
  } else if (Error err = GetVerifierDb().Init()) {
    LOG_ERROR(log, "Unable to init verifier db ({})", err);
    failed = err;
  } else if (Error err = updater.SetVersion(kVerifierDbVersion)) {
    LOG_ERROR(log, "SetVersion for Verifierdb failed ({})", err);
    failed = err;
  }
  if (failed && !recoverVerifierDb(log, updater)) return failed;
  return {};
}

}  // namespace q9::db
