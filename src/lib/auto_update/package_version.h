// The versions of the agent and of its packages, and the rule that upgrades only move forward:
// the version that counts is the one inside the signed package, it must be the one the offer
// names, and it must be newer than the running agent's.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::auto_update {

// A version as the agent and its packages write it: "1.0.0-00183" (the agent's own text, and the
// Debian package's "1.0.0-183": major.minor.hotfix-build) or "1.0.183" (the Windows Installer
// package's ProductVersion: major.minor.build, which has no hotfix field).
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::optional<uint64_t> hotfix;
  uint64_t build = 0;
};

// Either form, each field a whole decimal number of at most 9 digits (leading zeros allowed);
// anything else (a sign, a space, an epoch, another field) is an error.
Result<Version> ParseVersion(std::string_view text);

// The offer's four numbers as one version.
Result<Version> OfferedVersion(std::string_view major, std::string_view minor, std::string_view hotfix,
                               std::string_view build_number);

// Field by field, numerically: major, minor, hotfix (only when both have one), build.
std::strong_ordering CompareVersions(const Version& a, const Version& b);

// "1.0.0-183", or "1.0.183" without a hotfix.
std::string FormatVersion(const Version& version);

// Whether the package at `path`, whose own version text is `inside` (read from the package after
// its signature was checked), may replace the agent of version `running`: it must hold the
// version `offered` names (the hotfix only where the package has one) and be newer than
// `running`. The error says why the package is refused.
Error JudgePackageVersion(const std::string& path, std::string_view inside, const Version& offered,
                          const Version& running);

}  // namespace q9::auto_update
