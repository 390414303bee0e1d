// Libraries loaded at run time (dlopen on Linux, LoadLibrary on Windows), for dependencies that a
// long-lived process needs rarely: they are mapped on first use instead of at every start.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace q9::platform {

class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // The address of an exported function or object, or the loader's error.
  virtual Result<void*> Symbol(const char* name) = 0;
};

// Loads the library by its file name (searched as the system loader searches). A loaded library
// stays mapped for the life of the process, also after its handle is destroyed.
Result<std::unique_ptr<SharedLibrary>> LoadSharedLibrary(const std::string& name);

}  // namespace q9::platform
