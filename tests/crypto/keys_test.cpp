/*
 * Checks how the device key is obtained and how it guards the stored private key. GetKey2 takes
 * the contents of the k2 file when there is one, and otherwise hashes a prefix, the volume
 * identifier and a suffix. SetPrivateKey and GetPrivateKey use that key to seal and open
 * private.key, so changing k2 between the two calls makes the stored text unreadable. The volume
 * provider and the log observer are process-wide settings that the fixture clears after each test.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "crypto/cipher.h"
#include "crypto/keys_test_fixture.h"
#include "crypto/private_key.h"
#include "logger/logger.h"
#include "support/temp_data_folder.h"

namespace q9::crypto {
namespace {

TEST_F(KeysTest, TheDerivationSettingsHaveTheirFixedShape) {
  EXPECT_EQ(Key2Prefix().size(), 24u);
  ASSERT_EQ(Key2Suffix().size(), 9u);
  EXPECT_EQ(Key2Suffix()[0], '-');
  for (char c : Key2Suffix().substr(1)) EXPECT_TRUE(c >= '0' && c <= '9') << Key2Suffix();
  for (char c : Key2Prefix()) EXPECT_TRUE(c > 0x20 && c < 0x7f) << Key2Prefix();
}

TEST_F(KeysTest, WithoutK2TheKeyIsTheMd5OfPrefixVolumeSuffix) {
  Result<std::string> key = GetKey2();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, Md5(std::string(Key2Prefix()) + kVolume + std::string(Key2Suffix())));
  EXPECT_EQ(key->size(), 16u);
  // A single derivation asks the provider exactly once.
  EXPECT_EQ(volume_->calls, 1);

  // Derived anew on every call, and the identifier's letter case is significant.
  SetSystemVolumeUuid(std::make_shared<FakeVolume>(std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301")));
  Result<std::string> upper = GetKey2();
  ASSERT_TRUE(upper.ok());
  EXPECT_NE(*upper, *key);
}

TEST_F(KeysTest, AK2FileIsUsedAsItStands) {
  // The explicit length is needed because the bytes start with a zero, where a plain C string
  // would end. The line break and the byte 0xff would expose trimming or text conversion on the
  // way.
  std::string raw("\x00\x01\x02\xff k2 bytes \r\n\x7f 32 bytes long!!", 32);
  folder_.Write("k2", raw);
  Result<std::string> key = GetKey2();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, raw);
  // With k2 present the volume provider is not consulted at all.
  EXPECT_EQ(volume_->calls, 0);
}

TEST_F(KeysTest, AFailingVolumeProviderIsLoggedAndReturned) {
  SetSystemVolumeUuid(std::make_shared<FakeVolume>(Error::New("wmi down")));
  std::vector<std::string> lines;
  logger::SetObserver([&](std::string_view line) { lines.emplace_back(line); });
  Result<std::string> key = GetKey2();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "wmi down");
  // Exactly one line means the failure is logged once on its way to the caller.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GetSystemVolumeUuid failed, wmi down"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
}

TEST_F(KeysTest, PrivateKeyIsSealedUnderTheDeviceKey) {
  const std::string text = "MIIEowIBAAKCAQEA private key text";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(SetPrivateKey(text));

  std::string stored = folder_.Read("private.key");
  EXPECT_EQ(stored.size(), text.size() + 28);
  EXPECT_EQ(stored.find("private key text"), std::string::npos);
  Result<std::string> device_key = GetKey2();
  ASSERT_TRUE(device_key.ok());
  // Opening the raw file with GetKey2 and Decrypt ties down the stored format; a round trip
  // through GetPrivateKey alone would not notice both sides changing together.
  Result<std::string> opened = Decrypt(stored, *device_key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, text);

  Result<std::string> read = GetPrivateKey();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, text);
}

TEST_F(KeysTest, PrivateKeyFollowsTheK2File) {
  folder_.Write("k2", std::string(24, 'K'));
  ASSERT_FALSE(SetPrivateKey("under k2"));
  Result<std::string> opened = Decrypt(folder_.Read("private.key"), std::string(24, 'K'));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "under k2");

  // Another device key cannot open it.
  folder_.Write("k2", std::string(24, 'L'));
  Result<std::string> read = GetPrivateKey();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message().rfind("Failed to decrypt (", 0), 0u) << read.error().message();
}

TEST_F(KeysTest, AK2OfTheWrongLengthFailsEveryUse) {
  // Twenty bytes is no AES key length. The file is still taken as the key, with no fallback to the
  // volume identifier, and the cipher then refuses it.
  folder_.Write("k2", std::string(20, 'K'));
  Error err = SetPrivateKey("text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Failed to new cipher (invalid key size 20)");
  // The failed seal must leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(folder_.path("private.key")));
}

TEST_F(KeysTest, MissingPrivateKeyFileFails) {
  Result<std::string> read = GetPrivateKey();
  EXPECT_FALSE(read.ok());
}

}  // namespace
}  // namespace q9::crypto
