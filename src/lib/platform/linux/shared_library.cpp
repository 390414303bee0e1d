#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace q9::platform {

namespace {

// dlerror's text is per thread but not reentrant across dl* calls of the same thread; the
// lock keeps each call and its error text together.
std::mutex g_loader_mutex;

std::string LoaderError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

class DlLibrary : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  Result<void*> Symbol(const char* name) override {
    std::lock_guard guard(g_loader_mutex);
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) return Error::New(LoaderError("symbol not found"));
    return address;
  }

 private:
  void* handle_;  // never closed: code of the library may still run on other threads
};

}  // namespace

Result<std::unique_ptr<SharedLibrary>> LoadSharedLibrary(const std::string& name) {
  std::lock_guard guard(g_loader_mutex);
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error::New(LoaderError("cannot load the library"));
  return std::unique_ptr<SharedLibrary>(std::make_unique<DlLibrary>(handle));
}

}  // namespace q9::platform
