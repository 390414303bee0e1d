/*
 * Pins down how a Protector holds a secret: Set takes the bytes and wipes the source, and the
 * memory can be read only between allowAccess and denyAccess. Readable copies as plain text,
 * base64 or UTF-16 are made on request, cached, and released separately or together by Destroy,
 * while DestroyProtector drops the secret as well. The death tests confirm that reading a closed
 * window or a released copy ends the process.
 */
#include "crypto/protector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_codec.h"
#include "crypto/protector_fill.h"

namespace q9::crypto {
namespace {

TEST(Protector, NewProtectorIsEmptyAndHasNoWindow) {
  Protector p;
  EXPECT_TRUE(p.IsEmpty());
  // Both window calls report the missing secret, and the copy functions below wrap this same
  // message in their own.
  EXPECT_EQ(p.allowAccess().message(), "credential is empty");
  EXPECT_EQ(p.denyAccess().message(), "credential is empty");
  EXPECT_EQ(p.NewString().error().message(),
            "failed to new aligned memory (failed to new bytes when un-protecting memory (credential is empty))");
  EXPECT_EQ(p.NewBase64String().error().message(),
            "failed to new aligned memory (failed to new base64 bytes when un-protecting memory (credential is "
            "empty))");
  EXPECT_EQ(p.NewBase64UTF16().error().message(),
            "failed to new aligned memory for base64 utf16 (failed to new base64 bytes when un-protecting memory "
            "(credential is empty))");
  // A failed request leaves nothing cached behind.
  EXPECT_FALSE(p.Destroy());
}

TEST(Protector, SetWithEmptySecretFails) {
  Protector p;
  std::string none;
  EXPECT_EQ(p.Set(none).message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());
}

TEST(Protector, SetWipesTheCallersBuffer) {
  Protector p;
  std::string secret = Secret(40);
  ASSERT_FALSE(p.Set(secret));
  // The string keeps its length of 40 but holds only zeros, so the comparison further down has to
  // build the expected bytes anew.
  EXPECT_EQ(secret, std::string(40, '\0'));
  EXPECT_FALSE(p.IsEmpty());
  ASSERT_FALSE(p.allowAccess());
  EXPECT_EQ(std::string(p.bytes()), Secret(40));
  ASSERT_FALSE(p.denyAccess());
}

TEST(Protector, NewStringIsCachedUntilReleased) {
  Protector p;
  Fill(p, Secret(20));
  Result<std::string_view> first = p.NewString();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, Secret(20));
  Result<std::string_view> second = p.NewString();
  ASSERT_TRUE(second.ok());
  // Equal addresses prove that the second call returned the cached copy and did not build another.
  EXPECT_EQ(second->data(), first->data());
  EXPECT_FALSE(p.DestroyString());
  // Only the contents are compared after the release, since a new copy may or may not land at the
  // old address.
  Result<std::string_view> third = p.NewString();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, Secret(20));
}

TEST(Protector, NewBase64StringMatchesStandardBase64ForEveryLength) {
  // The lengths cover all three remainders modulo 3, hence both kinds of padding and none, as well
  // as larger outputs: 3072 bytes encode to 4096 characters and 4096 bytes to 5464.
  for (size_t n : {1, 2, 3, 4, 5, 16, 31, 32, 33, 100, 3072, 4096}) {
    Protector p;
    Fill(p, Secret(n));
    Result<std::string_view> text = p.NewBase64String();
    ASSERT_TRUE(text.ok()) << n << ": " << text.error().message();
    EXPECT_EQ(*text, json::Base64Encode(Secret(n))) << n;
  }
}

TEST(Protector, NewBase64StringLengthsAndPadding) {
  Protector key32;
  Fill(key32, Secret(32));
  // Every started group of 3 bytes becomes 4 characters: 32 bytes make 11 groups, so 44.
  EXPECT_EQ(key32.NewBase64String()->size(), 44u);

  Protector key1;
  Fill(key1, std::string(1, '\xff'));
  std::string_view text = *key1.NewBase64String();
  // The bits of 0xff split into 111111 (63, '/') and 110000 (48, 'w'); two padding signs complete
  // the group.
  EXPECT_EQ(text, "/w==");

  // NewRandomKeyString shares its cached copy with NewBase64String, so releasing one invalidates
  // views obtained from the other.
  std::string_view again = *key1.NewRandomKeyString();
  EXPECT_EQ(again.data(), text.data()) << "a second request must return the cached copy";
}

TEST(Protector, NewBase64UTF16IsTheBase64TextWithATerminatingZero) {
  Protector p;
  Fill(p, Secret(16));
  Result<std::span<const char16_t>> units = p.NewBase64UTF16();
  ASSERT_TRUE(units.ok()) << units.error().message();
  // 16 bytes give 24 base64 characters, and the terminating zero is counted in the span, making
  // 25.
  ASSERT_EQ(units->size(), 25u);
  std::string expected = json::Base64Encode(Secret(16));
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ((*units)[i], static_cast<char16_t>(expected[i])) << i;
  EXPECT_EQ((*units)[24], u'\0');
  EXPECT_EQ(p.NewBase64UTF16()->data(), units->data());
}

TEST(Protector, DestroyOfMissingCopiesSucceeds) {
  Protector p;
  Fill(p, Secret(8));
  EXPECT_FALSE(p.DestroyBase64String());
  EXPECT_FALSE(p.DestroyString());
  EXPECT_FALSE(p.DestroyBase64UTF16());
  EXPECT_FALSE(p.Destroy());
}

TEST(Protector, DestroyReleasesCopiesButKeepsTheSecret) {
  Protector p;
  Fill(p, Secret(24));
  ASSERT_TRUE(p.NewString().ok());
  ASSERT_TRUE(p.NewBase64String().ok());
  ASSERT_TRUE(p.NewBase64UTF16().ok());
  EXPECT_FALSE(p.Destroy());
  EXPECT_FALSE(p.IsEmpty());
  // Destroy released the copies only, so a new one can still be made from the secret.
  EXPECT_EQ(*p.NewString(), Secret(24));

  DestroyProtector(p);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.allowAccess().message(), "credential is empty");
}

TEST(Protector, SetAgainReplacesTheSecret) {
  Protector p;
  Fill(p, Secret(16));
  // The new secret has 13 bytes against 16 before, so bytes() must report the new length as well
  // as the new contents.
  Fill(p, "second secret");
  ASSERT_FALSE(p.allowAccess());
  EXPECT_EQ(p.bytes(), "second secret");
  ASSERT_FALSE(p.denyAccess());
}

using ProtectorDeathTest = ::testing::Test;

TEST_F(ProtectorDeathTest, ReadingOutsideTheWindowFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Protector p;
  Fill(p, Secret(16));
  // Taking the address reads nothing, so it is allowed while the window is closed. The volatile
  // type keeps the compiler from dropping the reads whose result is unused.
  const volatile char* secret = p.bytes().data();
  ASSERT_FALSE(p.allowAccess());
  EXPECT_EQ(secret[3], Secret(16)[3]);  // inside the window: readable
  ASSERT_FALSE(p.denyAccess());
  EXPECT_DEATH({ (void)secret[3]; }, "");
}

TEST_F(ProtectorDeathTest, AReleasedCopyIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Protector p;
  Fill(p, Secret(16));
  // The raw pointer outlives the cached copy on purpose; after DestroyString it points to memory
  // that must no longer be readable.
  const volatile char* copy = p.NewString()->data();
  EXPECT_EQ(copy[0], Secret(16)[0]);
  ASSERT_FALSE(p.DestroyString());
  EXPECT_DEATH({ (void)copy[0]; }, "");
}

}  // namespace
}  // namespace q9::crypto
