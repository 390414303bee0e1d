/*
 * Follows the key chain: the device key in k2 opens the meta key, which yields the master key,
 * which in turn opens the device random key. DecryptMasterKey fills the process-wide Protector
 * returned by MasterKey, and MasterDecrypt reads it and returns the opened text in a Protector of
 * its own. Calls must therefore come in that order, and a failure at either step must leave the
 * master key as it was.
 */
#include "crypto/master_key.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json_codec.h"
#include "crypto/cipher.h"
#include "logger/logger.h"
#include "support/temp_data_folder.h"

namespace q9::crypto {
namespace {

const std::string kDeviceKey(16, 'D');

class MasterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The master key belongs to the process, so it is emptied before the test as well as after it;
    // the tests that check IsEmpty depend on this start.
    DestroyProtector(*MasterKey());
    folder_.Write("k2", kDeviceKey);
  }
  void TearDown() override { DestroyProtector(*MasterKey()); }

  // The device meta key as the server sends it: the master key sealed under the device key.
  static std::string MetaKey(const std::string& master) { return json::Base64Encode(*Encrypt(master, kDeviceKey)); }

  testing::TempDataFolder folder_;
};

TEST_F(MasterKeyTest, MasterDecryptWithoutMasterKeyFails) {
  // The sealed text itself is sound and its key has a valid length, so the reported key size 0 can
  // come only from the empty master key.
  Result<std::shared_ptr<Protector>> opened = MasterDecrypt(*Encrypt("random", std::string(32, 'M')));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "Failed to new cipher (invalid key size 0)");
  EXPECT_TRUE(MasterKey()->IsEmpty());
}

TEST_F(MasterKeyTest, NotBase64LeavesTheMasterKeyAlone) {
  EXPECT_TRUE(DecryptMasterKey("not base64!"));
  EXPECT_TRUE(MasterKey()->IsEmpty());
  // This one is valid base64 but decodes to 9 bytes, fewer than the 28 that nonce and tag take, so
  // it fails at decryption instead of decoding.
  EXPECT_TRUE(DecryptMasterKey(json::Base64Encode("too short")));
  EXPECT_TRUE(MasterKey()->IsEmpty());
}

TEST_F(MasterKeyTest, AMasterKeyOfNoAesLengthIsRefused) {
  // The seal opens correctly under the device key; the length is judged on the opened contents,
  // before anything is stored.
  Error err = DecryptMasterKey(MetaKey(std::string(20, 'M')));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid master key length 20");
  EXPECT_TRUE(MasterKey()->IsEmpty());
}

TEST_F(MasterKeyTest, TheKeyChainOpensTheRandomKey) {
  const std::string master(32, 'M');
  ASSERT_FALSE(DecryptMasterKey(MetaKey(master)));
  EXPECT_FALSE(MasterKey()->IsEmpty());

  const std::string random_key = "device random key, 32 bytes long";
  Result<std::shared_ptr<Protector>> opened = MasterDecrypt(*Encrypt(random_key, master));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*(*opened)->NewString(), random_key);
  EXPECT_EQ(*(*opened)->NewBase64String(), json::Base64Encode(random_key));
  EXPECT_FALSE((*opened)->Destroy());

  // A failed open must not disturb the master key, which the next line confirms is still set.
  Result<std::shared_ptr<Protector>> wrong = MasterDecrypt(*Encrypt(random_key, std::string(32, 'X')));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Failed to decrypt (cipher: message authentication failed)");
  EXPECT_FALSE(MasterKey()->IsEmpty());
}

TEST_F(MasterKeyTest, AWrongDeviceKeyLeavesTheMasterKeyEmpty) {
  // The meta key is sealed before k2 changes. The replacement also has 16 bytes, so the failure is
  // one of authentication, not of key length.
  std::string meta = MetaKey(std::string(16, 'M'));
  folder_.Write("k2", std::string(16, 'E'));
  Error err = DecryptMasterKey(meta);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Failed to decrypt (", 0), 0u);
  EXPECT_TRUE(MasterKey()->IsEmpty());
}

// Each MasterDecrypt opens and closes the master key's window. Without one lock around every
// window, a thread closing its window would make another thread's read fault.
TEST_F(MasterKeyTest, ConcurrentUsesDoNotCloseEachOthersWindow) {
  const std::string master(16, 'M');
  ASSERT_FALSE(DecryptMasterKey(MetaKey(master)));
  const std::string sealed = *Encrypt(std::string(4096, 'r'), master);

  std::vector<std::thread> threads;
  // Worker threads only count failures, 1600 attempts in total, and the check runs after the
  // joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Result<std::shared_ptr<Protector>> opened = MasterDecrypt(sealed);
        if (!opened.ok()) ++failures;
        (void)MasterKey()->IsEmpty();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace q9::crypto
