// The Windows form of the seam's certificate list for AddUsersToEncryptedFile.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <winefs.h>

#include <vector>

#include "platform/cert_store.h"
#include "platform/win32/security_descriptor.h"

namespace q9::platform::win32 {

// ENCRYPTION_CERTIFICATE_LIST built from the seam's records: each SID text converted to a SID,
// each blob pointing at the seam's bytes with their real length, each record's cbTotalLength the
// size of the record. The seam's list must outlive this object, which holds pointers into itself
// and so neither copies nor moves.
class NativeCertificateList {
 public:
  NativeCertificateList() = default;
  NativeCertificateList(const NativeCertificateList&) = delete;
  NativeCertificateList& operator=(const NativeCertificateList&) = delete;

  // Converts every user of `list` (all of PUsers, whatever NUsers says); on failure the system's
  // code and error, and nothing usable.
  SysCallResult Fill(const EncryptionCertificateList& list);

  [[nodiscard]] PENCRYPTION_CERTIFICATE_LIST get() { return &native_; }

 private:
  struct User {
    LocalMemory sid;
    EFS_CERTIFICATE_BLOB blob{};
    ENCRYPTION_CERTIFICATE cert{};
  };
  std::vector<User> users_;
  std::vector<PENCRYPTION_CERTIFICATE> pointers_;
  ENCRYPTION_CERTIFICATE_LIST native_{};
};

}  // namespace q9::platform::win32
