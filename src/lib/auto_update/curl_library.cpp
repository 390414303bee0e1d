/*
 * Loads libcurl at run time and hands out a table of its functions, so the agent starts without
 * the library and only a download needs it. The first call does the loading and global
 * initialisation, and later calls get the same result.
 */
#include "auto_update/curl_library.h"

#include <fmt/format.h>

#include "platform/shared_library.h"

namespace q9::auto_update {

namespace {

// The soname of libcurl 7.16 and later.
constexpr const char* kCurlSoname = "libcurl.so.4";

// The pointer type comes from the variable passed in and is not checked against the library, so
// each field must be declared with the function's real signature.
template <typename Fn>
Error Bind(platform::SharedLibrary& lib, const char* name, Fn& out) {
  Result<void*> address = lib.Symbol(name);
  if (!address.ok()) return Errorf("load {}: {}", name, address.error());
  out = reinterpret_cast<Fn>(*address);
  return {};
}

Result<CurlLibrary> Load() {
  Result<std::unique_ptr<platform::SharedLibrary>> lib = platform::LoadSharedLibrary(kCurlSoname);
  if (!lib.ok()) return Errorf("load {}: {}", kCurlSoname, lib.error());
  CurlLibrary curl;
  CURLcode (*global_init)(long) = nullptr;
  TRY(Bind(**lib, "curl_global_init", global_init));
  TRY(Bind(**lib, "curl_easy_init", curl.easy_init));
  TRY(Bind(**lib, "curl_easy_cleanup", curl.easy_cleanup));
  TRY(Bind(**lib, "curl_easy_setopt", curl.easy_setopt));
  TRY(Bind(**lib, "curl_easy_perform", curl.easy_perform));
  TRY(Bind(**lib, "curl_easy_strerror", curl.easy_strerror));
  // Global initialisation must precede any easy handle. It comes after the binding of
  // easy_strerror, which words its error.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("curl_global_init: {}", curl.easy_strerror(rc));
  }
  return curl;
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  // A function-local static is initialised once, even with concurrent callers. A failure is kept
  // too: installing libcurl later has no effect until the process restarts.
  static const Result<CurlLibrary> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace q9::auto_update
