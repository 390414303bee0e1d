// Permission bits of the sealed private key.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/keys_test_fixture.h"
#include "crypto/private_key.h"

namespace q9::crypto {
namespace {

TEST_F(KeysTest, PrivateKeyIsReadableByTheOwnerOnly) {
  // The file must exist beforehand: a write that kept an existing file's mode would leave the
  // older, wider bits in place.
  folder_.Write("private.key", "an older key, written with the umask's bits");
  ASSERT_FALSE(SetPrivateKey("MIIEowIBAAKCAQEA private key text"));
  // Comparing for equality also rules out group, other and execute bits.
  auto perms = std::filesystem::status(folder_.path("private.key")).permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace q9::crypto
