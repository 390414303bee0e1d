// The key tests' fixture: a throw-away data folder and a volume identifier that answers as told.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "logger/logger.h"
#include "support/temp_data_folder.h"

namespace q9::crypto {

// Stands in for the system's volume lookup, handing back the same stored value or error on every
// call and counting the calls, so tests can tell whether the identifier was consulted.
class FakeVolume : public ISystemVolumeUuid {
 public:
  explicit FakeVolume(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> GetSystemVolumeUuid() override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  Result<std::string> answer_;
};

// Returns the 16 raw digest bytes, not 32 hex digits, so the result compares directly with a
// derived AES-128 key.
inline std::string Md5(std::string_view text) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

inline constexpr const char* kVolume = "3f2504e0-4F89-11d3-9a0c-0305e82c3301";

// Installs a fresh FakeVolume before each test and keeps a pointer to it for reading its call
// count. TearDown resets the provider and observer because both outlive the fixture object.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = std::make_shared<FakeVolume>(std::string(kVolume));
    SetSystemVolumeUuid(volume_);
  }
  void TearDown() override {
    SetSystemVolumeUuid(nullptr);
    logger::SetObserver(nullptr);
  }
  testing::TempDataFolder folder_;
  std::shared_ptr<FakeVolume> volume_;
};

}  // namespace q9::crypto
