// Agent upgrade: takes a "deviceUpgrade" offer, finds or downloads the installer package into
// the "installers" folder of the data folder, checks its MD5 digest, the publisher's signature
// (package_signature.h) and then the version the signed package holds (package_version.h), and
// starts the installer. A package that fails any check is deleted at once and nothing is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace q9::auto_update {

// A download that receives no byte for this long fails, so that a stalled server cannot block
// the handling of every later server message.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// The configuration key of the largest package the agent downloads, in bytes, and its default
// (512 MiB); a value below 1 or not a number gives the default.
inline constexpr const char* kInstallerMaxSizeKey = "installer_max_size";
inline constexpr int64_t kDefaultInstallerMaxSize = int64_t{512} << 20;

struct DownloadLimits {
  int64_t max_size = kDefaultInstallerMaxSize;
  std::chrono::seconds stall = kDownloadStallLimit;
};

// The entry point of the "deviceUpgrade" handler. Nothing happens when the offered build number
// equals this agent's. An offer that is not newer than this agent is refused before anything is
// fetched; a package is installed only when it is signed and the version inside it is the offered
// one, and so newer than this agent's.
Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum);

// Update against an explicit current version text ("1.0.0-00183").
Error updateFrom(const std::string& current_version, const std::string& major, const std::string& minor,
                 const std::string& hotfix, const std::string& build_number, const std::string& url,
                 const std::string& checksum);

// A package whose MD5 equals `checksum` and that carries the publisher's signature published
// beside `url`: one in the installers folder, or a fresh download. The publisher keys are loaded
// and the signature fetched before any package is looked at; a package in the folder that fails
// the signature and a download that fails any check are deleted.
Result<std::string> getFile(const std::string& major, const std::string& minor, const std::string& hotfix,
                            const std::string& build_number, const std::string& url, const std::string& checksum);

// One HTTP GET of `url` (redirections followed, never from https to http; the environment's proxy
// applies) streamed into the file at `path`, whatever the status code; the MD5 digest of what was
// written, computed as it was written. Fails when the body grows past `limits.max_size` or no
// byte arrives for `limits.stall`; a failed download leaves no file behind.
Result<std::string> downloadFile(const std::string& path, const std::string& url, const DownloadLimits& limits = {});

// The signature published at `url` (see package_signature.h): the answer must be 200 with exactly
// the 64 bytes of a signature.
Result<std::string> fetchSignature(const std::string& url, std::chrono::seconds stall = kDownloadStallLimit);

// The download limits of the configuration.
DownloadLimits ConfiguredLimits();

// The MD5 digest of the file as 32 lower-case hexadecimal digits.
Result<std::string> getMd5(const std::string& path);

// Starts the platform's installer on the package. dpkg is left to run alone; Windows Installer is
// waited for (until the service stops) and its exit status decides (installer_outcome.h).
Error RunInstaller(const std::string& path);

// RunInstaller with the command given, whose installer logs into `log_file`.
Error runInstaller(const platform::InstallerCommand& cmd, const std::string& log_file);

// "installer-" + the first 8 characters of a random version-4 UUID + "." + the platform's
// package extension.
Result<std::string> newPackageName();

}  // namespace q9::auto_update
