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
  explicit ConfigUpdater(PrivateKeySealer seal_private_key);
  ConfigUpdater(const ConfigUpdater&) = delete;
  ConfigUpdater& operator=(const ConfigUpdater&) = delete;

  Error SetVersion(int version) override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}}; }
  Result<int> getFromVersion() const override;
  int getToVersion() const override { return 3; }
  std::string TypeName() const override { return "ConfigUpdater"; }
  const std::map<std::string, std::function<Error()>>& steps() const override { return steps_; }

  Error Updater_1_2();
  Error Updater_2_3();

 private:
  PrivateKeySealer seal_private_key_;
  std::map<std::string, std::function<Error()>> steps_;
};

// Migrations of the verifier store (version file "verifierdb_version"; missing means current).
class VerifierdbUpdater : public IUpdater {
 public:
  VerifierdbUpdater();
  VerifierdbUpdater(const VerifierdbUpdater&) = delete;
  VerifierdbUpdater& operator=(const VerifierdbUpdater&) = delete;
  Error SetVersion(int version) override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}}; }
  Result<int> getFromVersion() const override;
  int getToVersion() const override { return 2; }
  std::string TypeName() const override { return "VerifierdbUpdater"; }
  const std::map<std::string, std::function<Error()>>& steps() const override { return steps_; }

  Error Updater_1_2();

 private:
  std::map<std::string, std::function<Error()>> steps_;
};

}  // namespace q9::updater
