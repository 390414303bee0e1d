// The certificate folder and the access lists of the Linux stand-ins under the file protection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/file_protection.h"
#include "file_protection/test_certs.h"
#include "support/temp_data_folder.h"

namespace q9::crypto {
namespace {

using q9::testing::CertSpec;
using q9::testing::DerToPem;
using q9::testing::MakeCertDer;
using ::testing::HasSubstr;

constexpr const char* kEfs = "1.3.6.1.4.1.311.10.3.4";

// Looks up the effective user, not the login name, and gives an empty string when that user has no
// entry in the account database.
std::string CurrentAccount() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A machine certificate store in a temporary folder.
class CertStoreTest : public ::testing::Test {
 protected:
  // The variable must be set before a test opens the store. The subfolder carries the same name
  // that Matches passes to CertOpenStore, so files written by Put are the certificates found
  // there.
  void SetUp() override {
    setenv("Q9_CERT_STORE_DIR", folder_.root().c_str(), 1);
    store_ = std::filesystem::path(folder_.root()) / "TrustedPeople";
    std::filesystem::create_directories(store_);
  }
  // The environment belongs to the whole process, so a value left behind would point later tests
  // at a folder that is gone.
  void TearDown() override { unsetenv("Q9_CERT_STORE_DIR"); }

  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(store_ / name, std::ios::binary) << bytes;
  }
  // Every matching certificate in walk order (the callback never stops the walk).
  std::vector<std::string> Matches(const std::string& account) const {
    auto store = platform::CertOpenStore(platform::kCertStoreProvSystemW, 0, platform::kCertSystemStoreLocalMachine,
                                         "TrustedPeople");
    EXPECT_TRUE(store.ok());
    std::vector<std::string> found;
    // Returning false means "not this one, go on", so the walk visits all matches and the test can
    // compare their order as well as their presence.
    Error err = lookupFileEncryptCert(**store, account, [&](const platform::CertContext& cert) {
      found.push_back(cert.Encoded);
      return false;
    });
    EXPECT_FALSE(err);
    return found;
  }

  q9::testing::TempDataFolder folder_;
  std::filesystem::path store_;
};

TEST_F(CertStoreTest, FirstMatchInFileNameOrderAndTheSizeLimit) {
  const std::string account = "svcaccount";
  // The name and the key usage are right, so size is the one reason to refuse this certificate.
  // The padding alone is 100 bytes over the limit, and the names, key and signature come on top.
  std::string huge = MakeCertDer({account, kEfs, kMaxCertEncodedSize + 100});
  ASSERT_GT(huge.size(), kMaxCertEncodedSize);
  ASSERT_TRUE(IsFileEncryptCertFor(huge.substr(0), account) == false);  // over the limit even in memory
  std::string first = MakeCertDer({account, std::string(kEfs) + ",clientAuth"});
  std::string second = MakeCertDer({account, kEfs});
  Put("01-huge.der", huge);
  // The entries numbered 02 to 05 each fail in their own way: bytes that do not parse, another
  // account's name, no extended key usage, and a folder in place of a file. None of them may end
  // the walk or turn into an error.
  Put("02-garbage.der", "garbage");
  Put("03-other.pem", DerToPem(MakeCertDer({"someone", kEfs})));
  Put("04-noeku.pem", DerToPem(MakeCertDer({account, ""})));
  // File 20 is written before file 10, so a walk in creation order would return the two matches
  // the wrong way round.
  Put("20-second.der", second);
  Put("10-first.pem", DerToPem(first));
  std::filesystem::create_directories(store_ / "05-folder");

  EXPECT_EQ(Matches(account), (std::vector<std::string>{first, second}));

  certStore store;
  ASSERT_FALSE(store.Open(false));
  // The certificates in the folder name other accounts than the one running the test, so this
  // lookup walks the whole store and ends with the not-found error.
  Result<platform::EncryptionCertificate> cert = store.LookupFileEncryptCert(CurrentAccount());
  EXPECT_TRUE(Is(cert.error(), ErrCertNotFound));
  EXPECT_EQ(cert.error().message(), "cert not found");
  ASSERT_FALSE(store.Close());
  ASSERT_FALSE(store.Close());  // closing twice is harmless
}

TEST_F(CertStoreTest, AStoreWithoutAFolderIsEmpty) {
  // SetUp has already made the folder, so it has to be removed again. Matches itself expects both
  // the opening and the walk to succeed, so a missing folder must not be reported as an error.
  std::filesystem::remove_all(store_);
  EXPECT_TRUE(Matches("svcaccount").empty());
}

TEST_F(CertStoreTest, AddCertRecordsTheAccountsCertificateOnce) {
  const std::string account = CurrentAccount();
  ASSERT_FALSE(account.empty());
  std::string der = MakeCertDer({account, kEfs});
  // This certificate has the right name but the wrong usage, and its file name sorts before the
  // good one, so the search has to continue past a partial match.
  Put("a.der", MakeCertDer({account, "serverAuth"}));
  Put("b.pem", DerToPem(der));
  std::string file = folder_.path("protected.db").string();
  std::ofstream(file) << "data";

  ASSERT_FALSE(AddCert(file, account));
  // The repeated call must succeed without adding a second entry; the count of one below proves
  // it.
  ASSERT_FALSE(AddCert(file, account));
  Result<platform::EncryptionCertificateList> users = platform::QueryUsersOnEncryptedFile(file);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->NUsers, 1U);
  // The account's identifier is a fixed prefix followed by the numeric user id, so user 1000 is
  // recorded as S-1-22-1-1000.
  EXPECT_EQ(users->PUsers[0].PUserSid, "S-1-22-1-" + std::to_string(::geteuid()));
  // The store file was PEM, but what is recorded is the DER encoding.
  EXPECT_EQ(users->PUsers[0].PCertBlob.PbData, der);
  EXPECT_EQ(users->PUsers[0].PCertBlob.DwCertEncodingType, platform::kX509AsnEncoding | platform::kPkcs7AsnEncoding);
}

TEST_F(CertStoreTest, AddCertFailures) {
  const std::string account = CurrentAccount();
  std::string file = folder_.path("protected.db").string();
  std::ofstream(file) << "data";

  // The store is still empty here, so the account name resolves and the certificate search is what
  // fails. The added text must keep the cause recognisable to Is.
  Error err = AddCert(file, account);
  EXPECT_EQ(err.message(), "Unable to find cert for '" + account + "' (cert not found)");
  EXPECT_TRUE(Is(err, ErrCertNotFound));

  // This name does not resolve at all, so the message carries the account lookup's text instead of
  // "cert not found".
  err = AddCert(file, "q9-no-such-account");
  EXPECT_EQ(err.message(),
            "Unable to find cert for 'q9-no-such-account' (" + std::string(platform::ErrNoneMapped.text()) + ")");

  // From here on a matching certificate exists, so the remaining failures come from the file path.
  Put("ok.der", MakeCertDer({account, kEfs}));
  err = AddCert(folder_.path("missing.db").string(), account);
  EXPECT_EQ(err.message(), "Add cert failed(2, No such file or directory)");
  // The zero byte is built with a counted constructor because a literal would end at it. Code that
  // cut the path there would act on the existing file `protected.db` and succeed, so the path must
  // be refused whole.
  err = AddCert(file + std::string(1, '\0') + "x", account);
  EXPECT_EQ(err.message(), "Encode path to utf16 failed");
  // None of the failed calls may leave a user record beside the file.
  EXPECT_FALSE(std::filesystem::exists(file + ".efsusers"));
}

// ---- access lists --------------------------------------------------------------------------------

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = folder_.path("shared.db").string();
    std::ofstream(file_) << "data";
    // Fixed bits make the expected texts independent of the umask: the owner has rw-, group and
    // others have nothing.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The probe does two jobs. It finds out whether the file system keeps access lists, and it
    // leaves the read entry for user 4000 that the tests expect to find at their start.
    Result<platform::AccessList> probe =
        platform::SetEntriesInAcl({Grant("S-1-22-1-4000", kGenericRead, true)}, *platform::GetFileDacl(file_));
    ASSERT_TRUE(probe.ok());
    if (Error err = platform::SetFileDacl(file_, platform::kDaclSecurityInformation, *probe)) {
      GTEST_SKIP() << "no access lists on this file system: " << err.message();
    }
  }

  // By default `who` is an account name that has to be looked up. With `by_sid` it is taken as an
  // identifier, which lets tests use user ids that have no account on this machine.
  static ExplicitAccess Grant(const std::string& who, uint32_t rights, bool by_sid = false,
                              uint32_t mode = kGrantAccess) {
    ExplicitAccess access;
    access.AccessPermissions = rights;
    access.AccessMode = mode;
    access.Inheritance = kSubContainersAndObjectsInherit;
    access.Trustee.TrusteeForm = by_sid ? platform::kTrusteeIsSid : kTrusteeIsName;
    access.Trustee.Name = who;
    return access;
  }
  std::string Text() const { return getACL(file_)->text; }

  q9::testing::TempDataFolder folder_;
  std::string file_;
};

TEST_F(AclTest, MergeKeepsEveryExistingEntry) {
  EXPECT_EQ(Text(), "user::rw-,user:4000:r--,group::---,mask::r--,other::---");
  // A false second argument merges into the present list. The mask grows from r-- to rw- because
  // it has to cover the new entry; with the old mask the granted write would have no effect.
  ASSERT_FALSE(ApplyACL(file_, false, true, {Grant(CurrentAccount(), kGenericRead | kGenericWrite)}));
  std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(Text(), "user::rw-,user:" + uid + ":rw-,user:4000:r--,group::---,mask::rw-,other::---");
  // Granting adds rights to an existing entry.
  ASSERT_FALSE(ApplyACL(file_, false, false, {Grant("S-1-22-1-4000", kGenericWrite, true)}));
  // User 4000 had r-- and was granted write alone, so a result of rw- shows that the rights were
  // joined and not overwritten.
  EXPECT_EQ(Text(), "user::rw-,user:" + uid + ":rw-,user:4000:rw-,group::---,mask::rw-,other::---");
}

TEST_F(AclTest, ReplaceStartsFromNoList) {
  // With a true second argument nothing is carried over: user 4000 disappears, and even the
  // owner's entry drops from rw- to --- because it was not among the entries given.
  ASSERT_FALSE(ApplyACL(file_, true, true, {Grant("S-1-22-1-4001", kGenericRead | kGenericWrite, true)}));
  EXPECT_EQ(Text(), "user::---,user:4001:rw-,group::---,mask::rw-,other::---");
}

TEST_F(AclTest, FailuresLeaveTheListAsItWas) {
  const std::string before = Text();
  // Three different causes follow: a name that does not resolve, an entry that denies instead of
  // grants, and a path that does not exist. The list is compared after all three, so a partial
  // change by one of them would show.
  Error err = ApplyACL(file_, false, true, {Grant("q9-no-such-account", kGenericRead)});
  EXPECT_TRUE(Is(err, platform::ErrNoneMapped));
  EXPECT_TRUE(ApplyACL(file_, false, true, {Grant("S-1-22-1-4002", kGenericRead, true, platform::kDenyAccess)}));
  EXPECT_TRUE(ApplyACL(folder_.path("missing").string(), false, true, {Grant("S-1-22-1-4002", kGenericRead, true)}));
  EXPECT_EQ(Text(), before);
}

TEST_F(AclTest, NamesResolveInTheChosenAccountDatabase) {
  // A throw-away database whose names this machine does not know.
  std::filesystem::create_directories(folder_.path("root/etc"));
  // The reader has to skip a comment and a line without fields before it reaches the usable entry,
  // whose user id 4242 becomes the last part of the identifier expected below.
  std::ofstream(folder_.path("root/etc/passwd")) << "# comment\nbroken\nq9svc:x:4242:4242::/:/bin/false\n";
  std::ofstream(folder_.path("root/etc/group")) << "q9grp:x:4343:\n";
  platform::SetAccountDatabaseRoot(folder_.path("root").string());
  Result<std::string> sid = platform::LookupAccountSid("q9svc");
  ExplicitAccess group = Grant("q9grp", kGenericRead);
  // The name stands in the group file and not in the passwd file, so the trustee has to be marked
  // as a group to be found and to become a `group:4343` entry.
  group.Trustee.TrusteeType = platform::kTrusteeIsGroup;
  Error granted = ApplyACL(file_, false, true, {Grant("q9svc", kGenericRead | kGenericWrite), group});
  Error unknown = ApplyACL(file_, false, true, {Grant(CurrentAccount(), kGenericRead)});
  // The root is put back before the first assertion, because a failing ASSERT leaves the test at
  // once and later tests would then resolve names in the temporary database.
  platform::SetAccountDatabaseRoot("/");

  ASSERT_TRUE(sid.ok()) << sid.error().message();
  EXPECT_EQ(*sid, "S-1-22-1-4242");
  EXPECT_FALSE(granted);
  EXPECT_EQ(Text(), "user::rw-,user:4000:r--,user:4242:rw-,group::---,group:4343:r--,mask::rw-,other::---");
  EXPECT_TRUE(Is(unknown, platform::ErrNoneMapped)) << "this machine's own names are not consulted";
  EXPECT_TRUE(platform::LookupAccountSid(CurrentAccount()).ok()) << "\"/\" asks the system again";
}

}  // namespace
}  // namespace q9::crypto
