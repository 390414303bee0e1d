/*
 * Turns SDDL text into security descriptors and back through the system's own converters, and SIDs
 * into text. CanonicalDacl chains the two directions, so its result carries the system's spelling.
 * The converters allocate their results with LocalAlloc: a parsed descriptor is handed to a
 * LocalMemory, and a text is freed as soon as it has been copied.
 */
#include "platform/win32/security_descriptor.h"

// after windows.h, which it needs
#include <sddl.h>

#include "platform/win32/wide.h"

namespace q9::platform::win32 {

Result<ParsedDacl> ParseDaclText(std::string_view sddl) {
  std::wstring wide = TRY(Widen(sddl));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return WinError(::GetLastError());
  }
  ParsedDacl parsed;
  // Owned from here on, so the error return below frees it too.
  parsed.descriptor.reset(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return WinError(::GetLastError());
  parsed.dacl = present ? dacl : nullptr;
  return parsed;
}

Result<std::string> DaclText(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
    return WinError(::GetLastError());
  }
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

Result<std::string> CanonicalDacl(std::string_view sddl) {
  ParsedDacl parsed = TRY(ParseDaclText(sddl));
  return DaclText(parsed.descriptor.get());
}

Result<std::string> DaclText(PACL acl) {
  // A descriptor on the stack that only points at `acl`, which must outlive the conversion. A null
  // `acl` is set as present, which means full access for everyone, not an absent list.
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
    return WinError(::GetLastError());
  }
  return DaclText(static_cast<PSECURITY_DESCRIPTOR>(&sd));
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace q9::platform::win32
