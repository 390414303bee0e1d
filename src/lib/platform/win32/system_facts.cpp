#include "platform/system_facts.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace q9::platform {

Result<std::string> PhysicalDnsHostname() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return win32::WinError(::GetLastError());
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return win32::WinError(::GetLastError());
  }
  name.resize(size);
  return win32::Narrow(name);
}

}  // namespace q9::platform
