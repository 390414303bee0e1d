// AddUsersToEncryptedFile and QueryUsersOnEncryptedFile, looked up in advapi32 when called: on a
// system without them (Wine) the call fails plainly and the program still runs. And the Windows
// form of the certificate list handed to AddUsersToEncryptedFile.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <fstream>

#include "crypto/file_protection.h"
#include "platform/cert_store.h"
#include "platform/unavailable.h"
#include "platform/win32/efs_certificates.h"
#include "platform/win32/security_descriptor.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

// Looks the function up by name, as it may be absent. GetModuleHandleW takes no reference, so
// there is nothing to free.
bool SystemHasEfsUsers() {
  HMODULE advapi32 = ::GetModuleHandleW(L"advapi32.dll");
  return advapi32 != nullptr && ::GetProcAddress(advapi32, "AddUsersToEncryptedFile") != nullptr;
}

// Builds an entry whose CbData agrees with the certificate's bytes; tests that need a mismatch
// change it afterwards.
EncryptionCertificate User(const std::string& sid, const std::string& der) {
  EncryptionCertificate user;
  user.CbTotalLength = 8;
  user.PUserSid = sid;
  user.PCertBlob.DwCertEncodingType = kX509AsnEncoding | kPkcs7AsnEncoding;
  user.PCertBlob.CbData = static_cast<uint32_t>(der.size());
  user.PCertBlob.PbData = der;
  return user;
}

// Runs only where the function is absent. The same condition is checked at three places: the
// direct call, the store protection built on it, and the query for users.
TEST(FileEncryption, WithoutEfsTheCallAnswersNotAvailableWithACode) {
  if (SystemHasEfsUsers()) GTEST_SKIP() << "this system has AddUsersToEncryptedFile";
  testing::TempDir dir;
  const std::string file = dir.file("verifier.db");
  std::ofstream(file) << "data";
  EncryptionCertificateList list;
  list.NUsers = 1;
  list.PUsers.push_back(User("S-1-5-32-544", std::string("\x30\x03\x02\x01\x01", 5)));

  SysCallResult r = AddUsersToEncryptedFile(file, list);
  // This code is 127, the number that appears in the store protection's message below.
  EXPECT_EQ(r.code, static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(Is(r.err, ErrUnavailable));
  EXPECT_EQ(r.err.message(), "AddUsersToEncryptedFile is not available on this system");

  // What the store's protection reports then.
  Error err = crypto::addEncryptCertToPath(file, list.PUsers[0]);
  // The wrapping adds the code and text to the message but must keep the cause, so that Is still
  // recognizes ErrUnavailable.
  EXPECT_EQ(err.message(), "Add cert failed(127, AddUsersToEncryptedFile is not available on this system)");
  EXPECT_TRUE(Is(err, ErrUnavailable));

  Result<EncryptionCertificateList> users = QueryUsersOnEncryptedFile(file);
  ASSERT_FALSE(users.ok());
  EXPECT_TRUE(Is(users.error(), ErrUnavailable));
}

// Fills the native structures from a list of two users that differ in SID, encoding type and
// certificate length, so a value taken from the wrong entry shows up.
TEST(FileEncryption, TheNativeListPointsAtEachUsersSidAndCertificate) {
  const std::string first_der = "first certificate bytes";
  const std::string second_der(3000, '\x42');
  EncryptionCertificateList list;
  list.NUsers = 2;
  list.PUsers = {User("S-1-5-21-1-2-3-1001", first_der), User("S-1-5-32-544", second_der)};
  list.PUsers[1].PCertBlob.DwCertEncodingType = kX509AsnEncoding;
  list.PUsers[1].PCertBlob.CbData = 99999;  // a wrong length is not passed on

  // Stays in scope for the whole loop, since the checks read through pointers obtained from it.
  win32::NativeCertificateList native;
  ASSERT_EQ(native.Fill(list).code, 0U);
  PENCRYPTION_CERTIFICATE_LIST out = native.get();
  ASSERT_EQ(out->nUsers, 2U);
  for (DWORD i = 0; i < 2; ++i) {
    const ENCRYPTION_CERTIFICATE* cert = out->pUsers[i];
    // The size of the native structure, which depends on the pointer width, is expected here and
    // not the 8 that User puts into CbTotalLength.
    EXPECT_EQ(cert->cbTotalLength, sizeof(ENCRYPTION_CERTIFICATE));
    EXPECT_TRUE(::IsValidSid(cert->pUserSid));
    EXPECT_EQ(win32::SidText(cert->pUserSid), list.PUsers[i].PUserSid);
    const std::string& der = list.PUsers[i].PCertBlob.PbData;
    EXPECT_EQ(cert->pCertBlob->dwCertEncodingType, list.PUsers[i].PCertBlob.DwCertEncodingType);
    // For the second user this is 3000, the real size of PbData, not the 99999 set above. It is an
    // ASSERT because the next check reads cbData bytes through the pointer.
    ASSERT_EQ(cert->pCertBlob->cbData, der.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert->pCertBlob->pbData), cert->pCertBlob->cbData), der);
  }

  // Only the first SID is spoiled; the second entry is still valid, so one bad user is enough to
  // make Fill fail.
  list.PUsers[0].PUserSid = "not a sid";
  win32::NativeCertificateList bad;
  SysCallResult r = bad.Fill(list);
  EXPECT_EQ(r.code, static_cast<uint32_t>(ERROR_INVALID_SID));
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace q9::platform
