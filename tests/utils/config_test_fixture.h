// The configuration tests' fixture: a throw-away data folder and empty caches.
#pragma once

#include <gtest/gtest.h>

#include "support/temp_data_folder.h"
#include "utils/config.h"
#include "utils/device_status.h"

namespace q9::utils {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigCacheForTest();
    ResetDeviceStatusForTest();
  }
  q9::testing::TempDataFolder folder_;
};

}  // namespace q9::utils
