/*
 * Reads the account SID of a process from its access token, and turns such SIDs into a trust
 * verdict and an SDDL access list. The current process and one given by pid share the same token
 * query. The verdict and the list are plain string work, without system calls.
 */
#include "platform/win32/pipe_peer.h"

#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <vector>

#include "platform/win32/wide.h"

namespace q9::platform::win32 {

namespace {

Result<std::string> TokenAccountSid(HANDLE token) {
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The sizing call is expected to fail; only a size left at 0 is an error.
  if (size == 0) return WinError(::GetLastError());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return WinError(::GetLastError());
  // The SID it points to lies inside buffer.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return WinError(::GetLastError());
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

Result<std::string> ProcessTokenSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return WinError(::GetLastError());
  Handle token(raw);
  return TokenAccountSid(token.get());
}

}  // namespace

PipePeer PeerOfSid(const std::string& sid, const std::string& own_sid) {
  // Without the empty check, two unknown SIDs would match.
  return PipePeer{sid, !sid.empty() && (sid == kLocalSystemSid || sid == own_sid)};
}

std::string PipeSecurityDescriptor(const std::string& own_sid) {
  // P: the list is protected from inheritance. GA: generic all.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  // LocalSystem already has its SY entry.
  if (!own_sid.empty() && own_sid != kLocalSystemSid) sddl += "(A;;GA;;;" + own_sid + ")";
  return sddl;
}

Result<std::string> OwnAccountSid() { return ProcessTokenSid(::GetCurrentProcess()); }

Result<std::string> ProcessAccountSid(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return WinError(::GetLastError());
  return ProcessTokenSid(process.get());
}

}  // namespace q9::platform::win32
