// The stores' tests' fixture: a throw-away data folder with its "data" folder, and a recorder in
// place of the sharing of the verifier store with the proxy account.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/verifier_db.h"
#include "support/temp_data_folder.h"

namespace q9::db {

inline UserCtx MakeUser(const std::string& id, const std::string& name) {
  UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.DisplayName = name + " Display";
  u.HashType = "argon2";
  u.HashMeta = "m=64";
  u.SrpVerifier = "VERIFIER-" + id;
  u.SrpSalt = "SALT-" + id;
  u.UserStatus = "Active";
  u.UID = 1000;
  u.GID = 2000;
  u.TOTPKey = "TOTP-" + id;
  u.Privilege = "general";
  u.Version = 7;
  return u;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_.path("data"));
    SetProxyPermissionsForTest([this](const std::string& path) -> Error {
      proxy_calls_.push_back(path);
      return proxy_result_;
    });
  }
  void TearDown() override { SetProxyPermissionsForTest(nullptr); }

  std::string VerifierPath() const { return folder_.path("data/verifier.db").string(); }
  std::string RandomPath() const { return folder_.path("random.db").string(); }
  std::string ActivityPath() const { return folder_.path("activity.db").string(); }

  q9::testing::TempDataFolder folder_;
  std::vector<std::string> proxy_calls_;
  Error proxy_result_;
};

}  // namespace q9::db
