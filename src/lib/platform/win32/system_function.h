// Functions of system libraries found at run time (LoadLibraryExW from the system folder only,
// GetProcAddress), so that a program using them still loads where a library or a function is
// missing (older Windows, Wine) and only the call that needs it fails.
#pragma once

#include <windows.h>

#include <string>

namespace q9::platform::win32 {

struct SystemFunction {
  FARPROC address = nullptr;
  // ERROR_CALL_NOT_IMPLEMENTED when the library or the function is missing, with a text naming
  // both; 0 when found.
  DWORD error = 0;
  std::string text;
};

// Looks `name` up in the system library `library` (e.g. L"netapi32.dll"). The library is loaded
// once and stays loaded for the life of the process, so the address stays valid.
SystemFunction FindSystemFunction(const wchar_t* library, const char* name);

// The function's address as the pointer type `Fn`, or null when it was not found.
template <typename Fn>
Fn* As(const SystemFunction& f) {
  // A FARPROC is a generic function pointer; GetProcAddress's contract is this conversion.
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(f.address));
}

}  // namespace q9::platform::win32
