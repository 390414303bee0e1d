// Agent upgrade: takes a "deviceUpgrade" offer, finds or downloads the installer package into
// the "installers" folder of the data folder, checks its MD5 digest and starts the installer.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace q9::auto_update {

// A download that receives no byte for this long fails, so that a stalled server cannot block
// the handling of every later server message.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// The entry point of the "deviceUpgrade" handler. Nothing happens when the offered build number
// equals this agent's; any other build (also a lower one) is installed.
Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum);

// Update against an explicit current version text ("1.0.0-00183").
Error updateFrom(const std::string& current_version, const std::string& build_number, const std::string& url,
                 const std::string& checksum);

// A package in the installers folder whose MD5 equals `checksum`, or a fresh download that does.
Result<std::string> getFile(const std::string& major, const std::string& minor, const std::string& hotfix,
                            const std::string& build_number, const std::string& url, const std::string& checksum);

// One HTTP GET of `url` (redirections followed, the environment's proxy applies) streamed into
// the file at `path`, whatever the status code; the MD5 digest of what was written, computed as it
// was written. Fails when no byte arrives for `stall_limit`; no file is made when the request
// fails before an answer.
Result<std::string> downloadFile(const std::string& path, const std::string& url,
                                 std::chrono::seconds stall_limit = kDownloadStallLimit);

// The MD5 digest of the file as 32 lower-case hexadecimal digits.
Result<std::string> getMd5(const std::string& path);

// Starts the platform's installer on the package and does not wait for it.
Error RunInstaller(const std::string& path);

// "installer-" + the first 8 characters of a random version-4 UUID + "." + the platform's
// package extension.
Result<std::string> newPackageName();

}  // namespace q9::auto_update
