// Facilities the Windows build does not bind yet. Each answers an error that names what is
// missing, so a program that reaches one fails plainly instead of doing half the job; the
// bindings replace these one by one.
#include "platform/cert_store.h"
#include "platform/core_dumps.h"
#include "platform/file_acl.h"
#include "platform/private_access.h"
#include "platform/run_program.h"
#include "platform/unavailable.h"

namespace q9::platform {
namespace {

Error NotBound(std::string_view what) {
  return Wrap(fmt::format("{} is not available in the Windows build yet", what), ErrUnavailable);
}

}  // namespace

Result<std::unique_ptr<CertStoreHandle>> CertOpenStore(uint32_t, uint32_t, uint32_t, const std::string&) {
  return NotBound("the certificate store");
}
Error CertCloseStore(std::unique_ptr<CertStoreHandle>, uint32_t) { return {}; }
Result<CertContext> CertEnumCertificatesInStore(CertStoreHandle&, size_t) { return NotBound("the certificate store"); }
SysCallResult AddUsersToEncryptedFile(const std::string&, const EncryptionCertificateList&) {
  SysCallResult result;
  result.err = NotBound("file encryption");
  return result;
}
Result<EncryptionCertificateList> QueryUsersOnEncryptedFile(const std::string&) { return NotBound("file encryption"); }

// Windows Error Reporting writes no dump of a service unless an administrator configured local
// dumps; excluding the agent from them is not bound yet.
Error DisableCoreDumps() { return NotBound("keeping memory out of crash dumps"); }

Result<std::optional<AccessList>> GetFileDacl(const std::string&) { return NotBound("access lists"); }
Result<AccessList> SetEntriesInAcl(const std::vector<ExplicitAccess>&, const std::optional<AccessList>&) {
  return NotBound("access lists");
}
Error SetFileDacl(const std::string&, uint32_t, const AccessList&) { return NotBound("access lists"); }
Result<std::string> LookupAccountSid(const std::string&) { return NotBound("account lookup"); }
void SetAccountDatabaseRoot(std::string) {}

Result<bool> MakePrivate(const std::string&, const std::vector<std::string>&) {
  return NotBound("restricting access to a file");
}

Result<RunOutput> Run(const std::vector<std::string>&, const RunOptions&) { return NotBound("running a program"); }

}  // namespace q9::platform
