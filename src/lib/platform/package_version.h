// What an installer package of this platform says its own version is.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::platform {

// The version text the package file at `path` declares: the control field "Version" of a Debian
// package here ("1.0.0-183"), the property "ProductVersion" of a Windows Installer package on
// Windows ("1.0.183"). Read from that file alone, which the caller has already checked; the text
// is returned as the package holds it, for the caller to judge.
Result<std::string> ReadPackageVersion(const std::string& path);

}  // namespace q9::platform
