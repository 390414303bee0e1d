#include "platform/system_facts.h"

#include <string>

#include "platform/win32/wide.h"

namespace q9::platform {

Result<std::string> PhysicalDnsHostname() {
  // The first call fails with ERROR_MORE_DATA and gives the size the name needs, its NUL included.
  DWORD size = 0;
  (void)::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return win32::WinError(::GetLastError());
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return win32::WinError(::GetLastError());
  }
  name.resize(size);  // the count without the NUL
  return win32::Narrow(name);
}

}  // namespace q9::platform
