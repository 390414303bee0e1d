// libcurl, loaded on the first download. Downloads are rare (an upgrade offer); loading the
// library at start would keep it and the two dozen libraries it depends on mapped in the idle
// agent, several megabytes of resident memory.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace q9::auto_update {

// The libcurl functions the downloader calls.
struct CurlLibrary {
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

// Loads libcurl and runs its global initialisation once per process; later calls return the
// same functions, or the same error.
Result<const CurlLibrary*> LoadCurl();

}  // namespace q9::auto_update
