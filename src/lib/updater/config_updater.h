// Migrations of the configuration in the data folder (version file "config_version").
#pragma once

#include <functional>
#include <string_view>

#include "updater/updater.h"

namespace q9::updater {

class ConfigUpdater : public IUpdater {
 public:
  // Seals the plain private key under the device key and writes "private.key".
  using PrivateKeySealer = std::function<Error(std::string_view plain)>;
  // Reads "private.key" and opens it with the device key; fails while it is not sealed.
  using PrivateKeyOpener = std::function<Result<std::string>()>;
  ConfigUpdater(PrivateKeySealer seal_private_key, PrivateKeyOpener open_private_key);
  ConfigUpdater(const ConfigUpdater&) = delete;
  ConfigUpdater& operator=(const ConfigUpdater&) = delete;

  Error SetVersion(int version) override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}}; }
  Result<int> getFromVersion() const override;
  int getToVersion() const override { return 3; }
  std::string TypeName() const override { return "ConfigUpdater"; }
  const std::map<std::string, std::function<Error()>>& steps() const override { return steps_; }

  Error Updater_1_2();
  // Moves the device key from "key2" to "k2" and seals the plain "private.key" under it. Safe to
  // run again after a failure at any point: a key already moved, or a private key already sealed
  // (it opens under "k2"), is left as it is.
  Error Updater_2_3();

 private:
  PrivateKeySealer seal_private_key_;
  PrivateKeyOpener open_private_key_;
  std::map<std::string, std::function<Error()>> steps_;
};

// Migrations of the verifier store (version file "verifierdb_version"; missing means current).
// Version 3 keeps a seal of every row where only the agent writes; the step to it takes over the
// rows as they stand (`seal_rows`, given by the store, which this package cannot reach).
class VerifierdbUpdater : public IUpdater {
 public:
  explicit VerifierdbUpdater(std::function<Error()> seal_rows = {});
  VerifierdbUpdater(const VerifierdbUpdater&) = delete;
  VerifierdbUpdater& operator=(const VerifierdbUpdater&) = delete;
  Error SetVersion(int version) override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}}; }
  Result<int> getFromVersion() const override;
  int getToVersion() const override { return 3; }
  std::string TypeName() const override { return "VerifierdbUpdater"; }
  const std::map<std::string, std::function<Error()>>& steps() const override { return steps_; }

  Error Updater_1_2();
  Error Updater_2_3();

 private:
  std::function<Error()> seal_rows_;
  std::map<std::string, std::function<Error()>> steps_;
};

}  // namespace q9::updater
