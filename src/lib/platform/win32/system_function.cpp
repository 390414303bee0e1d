#include "platform/win32/system_function.h"

#include <map>
#include <mutex>

#include "platform/win32/wide.h"

namespace q9::platform::win32 {
namespace {

// Loaded libraries by name; never freed, so that addresses handed out stay valid.
HMODULE LoadSystemLibrary(const wchar_t* library) {
  static std::mutex mutex;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(library);
  if (it != loaded.end()) return it->second;
  // Only the system folder: a library of the same name beside the program or in the current
  // folder must never be picked up by a service running as LocalSystem.
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr) loaded.emplace(library, module);
  return module;
}

}  // namespace

SystemFunction FindSystemFunction(const wchar_t* library, const char* name) {
  SystemFunction f;
  HMODULE module = LoadSystemLibrary(library);
  if (module != nullptr) f.address = ::GetProcAddress(module, name);
  if (f.address == nullptr) {
    f.error = ERROR_CALL_NOT_IMPLEMENTED;
    f.text = Narrow(library) + "!" + name + " is not available on this system";
  }
  return f;
}

}  // namespace q9::platform::win32
