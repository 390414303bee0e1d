/*
 * Exercises the device signature: the scoring of two signatures, the list intersection, the
 * 128-bit hash, the identifier derived from a prefix and the JSON file. The scoring tests build
 * their signatures in memory, while the file tests work in a temporary folder of their own. One
 * file test hands a loaded signature on to the comparison, so a null list is followed from the
 * file to the verdict.
 */
#include "device_uuid/signature.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/log_capture.h"
#include "support/temp_dir.h"

namespace q9::device_uuid {
namespace {

using Strings = std::vector<std::string>;

DeviceSignature Sig(std::string bios, Strings disks, Strings macs) {
  return DeviceSignature{std::move(bios), std::move(disks), std::move(macs)};
}

// The eight rows cover every combination. The machine is unchanged only when the firmware UUID
// matches and at least one address or disk is shared; a disk and an address without the firmware
// UUID are not enough.
TEST(CompareSignature, ScoringTable) {
  const DeviceSignature old_sig = Sig("4c4c4544-0042", {"WD-123"}, {"00:1a:2b:3c:4d:5e", "3c:22:fb:01:02:03"});
  struct Case {
    bool same_bios;
    bool common_mac;
    bool common_disk;
    bool changed;
  };
  const Case cases[] = {
      {true, true, true, false}, {true, true, false, false}, {true, false, true, false}, {true, false, false, true},
      {false, true, true, true}, {false, true, false, true}, {false, false, true, true}, {false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bios " << c.same_bios << " mac " << c.common_mac << " disk " << c.common_disk);
    // The first address is new in every row and only the second can match, so one shared entry in
    // a list has to be enough.
    DeviceSignature new_sig =
        Sig(c.same_bios ? "4c4c4544-0042" : "4c4c4544-0043", {c.common_disk ? "WD-123" : "WD-999"},
            {"aa:aa:aa:aa:aa:aa", c.common_mac ? "3c:22:fb:01:02:03" : "bb:bb:bb:bb:bb:bb"});
    EXPECT_EQ(CompareSignature(old_sig, new_sig), c.changed);
  }
}

TEST(CompareSignature, ComparesTextsExactly) {
  const DeviceSignature old_sig = Sig("4c4c4544-0042", {"  WD-123"}, {"00:1a:2b:3c:4d:5e"});
  // A serial reported with leading spaces only matches itself, spaces included.
  EXPECT_FALSE(CompareSignature(old_sig, Sig("4c4c4544-0042", {"  WD-123"}, {})));
  // The new signature has no addresses, so the disk decides: 50 + 25 = 75 with the exact serial,
  // only 50 without the spaces.
  EXPECT_TRUE(CompareSignature(old_sig, Sig("4c4c4544-0042", {"WD-123"}, {})));
  // Letter case counts for every identity.
  EXPECT_TRUE(CompareSignature(old_sig, Sig("4C4C4544-0042", {"  WD-123"}, {"00:1a:2b:3c:4d:5e"})));
  // The firmware UUID matches here, so one equal entry in either list would make this unchanged;
  // serials and addresses are both covered.
  EXPECT_TRUE(CompareSignature(old_sig, Sig("4c4c4544-0042", {"  wd-123"}, {"00:1A:2B:3C:4D:5E"})));
}

TEST(CompareSignature, LogsBothSignatures) {
  fakes::LogCapture logs;
  (void)CompareSignature(Sig("a", {"d"}, {"m1", "m2"}), Sig("b", {}, {}));
  EXPECT_TRUE(logs.Has({"level=info", "Compare Signature:"}));
  // Lists are written in brackets with spaces between entries, and an empty list still shows its
  // brackets.
  EXPECT_TRUE(logs.Has({"level=info", "old: {a [d] [m1 m2]}"}));
  EXPECT_TRUE(logs.Has({"level=info", "new: {b [] []}"}));
}

// The result walks the first list and keeps each entry that the second one has. Order and repeats
// therefore come from the first: {x, x, y} with {x} gives {x, x}.
TEST(Intersection, KeepsOrderAndRepeats) {
  struct Case {
    Strings a;
    Strings b;
    Strings expected;
  };
  const Case cases[] = {
      {{"x", "y", "z"}, {"z", "x"}, {"x", "z"}},
      {{"x", "x", "y"}, {"x"}, {"x", "x"}},
      {{}, {"x"}, {}},
      {{"x"}, {}, {}},
      {{"X"}, {"x"}, {}},
      {{" x"}, {"x"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(intersection(c.a, c.b), c.expected);
}

TEST(Fnv1, PublishedParameters) {
  // The hash of nothing is the offset basis.
  auto empty = Fnv1Hash128("");
  // Byte 0 is the most significant one, so a hash returned in reverse byte order would fail here.
  EXPECT_EQ(empty[0], 0x6c);
  EXPECT_EQ(empty[15], 0x8d);
  // The Linux prefix test expects this same identifier when the firmware reports the UUID in
  // capitals.
  EXPECT_EQ(DeriveBiosUuid("lab", "12345678-9abc-def0-1234-56789abcdef0"), "1bb25752-7444-5ad7-b914-119999ff205a");
  // A different prefix or UUID gives a different identifier.
  EXPECT_NE(DeriveBiosUuid("lab2", "12345678-9abc-def0-1234-56789abcdef0"), "1bb25752-7444-5ad7-b914-119999ff205a");
}

class SignatureFileTest : public ::testing::Test {
 protected:
  // Bypasses SaveToFile, so a test can store text that it would not write.
  void WriteRaw(const std::string& text) const {
    std::ofstream(dir_.path() / "device_signature", std::ios::binary) << text;
  }

  // Must stay declared before path_, whose initializer calls it.
  testing::TempDir dir_;
  std::string path_ = dir_.file("device_signature");
};

TEST_F(SignatureFileTest, SavesJsonAndLoadsItBack) {
  DeviceSignature sig = Sig("4c4c4544-0042", {"  WD-123"}, {"00:1a:2b:3c:4d:5e", "3c:22:fb:01:02:03"});
  // SaveToFile returns its error, which tests false on success.
  ASSERT_FALSE(SaveToFile(path_, sig));
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      text,
      R"({"bios_uuid":"4c4c4544-0042","disk_uuids":["  WD-123"],"mac_addrs":["00:1a:2b:3c:4d:5e","3c:22:fb:01:02:03"]})");
  auto loaded = LoadFromFile(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, sig);
}

TEST_F(SignatureFileTest, ReadsNullListsAsEmpty) {
  WriteRaw(R"({"bios_uuid":"4c4c4544-0042","disk_uuids":["WD-123"],"mac_addrs":null})");
  auto loaded = LoadFromFile(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, Sig("4c4c4544-0042", {"WD-123"}, {}));
  // Same firmware UUID and disk, every address new: the same machine (75 points).
  EXPECT_FALSE(CompareSignature(*loaded, Sig("4c4c4544-0042", {"WD-123"}, {"00:1a:2b:3c:4d:5e"})));
}

TEST_F(SignatureFileTest, LoadFailures) {
  // This has to come first, because WriteRaw creates the file.
  EXPECT_FALSE(LoadFromFile(path_).ok());  // missing
  WriteRaw("{\"bios_uuid\": 7}");
  EXPECT_FALSE(LoadFromFile(path_).ok());
  WriteRaw("not json");
  EXPECT_FALSE(LoadFromFile(path_).ok());
}

}  // namespace
}  // namespace q9::device_uuid
