/*
 * Parses, compares and prints versions, and judges whether a package may replace the running
 * agent. ParseVersion and OfferedVersion build a Version through the same strict Number, so text
 * from a package and text from an offer obey the same rules. JudgePackageVersion parses the
 * package's own version, matches it with the offer, then demands that it be newer than the running
 * one. The optional hotfix is what separates the two written forms, and the comparison steps treat
 * its absence specially.
 */
#include "auto_update/package_version.h"

#include <fmt/format.h>

#include <vector>

namespace q9::auto_update {
namespace {

// Nine digits always fit; a longer field is no version of ours.
constexpr size_t kMaxDigits = 9;

// The length is checked before the loop, so the value stays at or below 999999999 and cannot
// overflow. Leading zeros count towards the nine digits: "00183" gives 183, while ten digits are
// refused.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Returns one part more than there are separators, empty ones included: "1..2" gives "1", "" and
// "2". Number then refuses the empty part, so doubled or trailing separators need no check of
// their own. The parts point into the caller's text.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  auto not_a_version = [&] { return Errorf("'{}' is not a version", text); };
  const std::vector<std::string_view> halves = Split(text, '-');
  if (halves.size() > 2) return not_a_version();
  const std::vector<std::string_view> fields = Split(halves[0], '.');
  // With a build behind the "-": major.minor.hotfix; without one: major.minor.build.
  if (fields.size() != 3) return not_a_version();
  std::optional<uint64_t> numbers[4];
  for (size_t i = 0; i < 3; ++i) numbers[i] = Number(fields[i]);
  if (halves.size() == 2) numbers[3] = Number(halves[1]);
  // Without a "-" the fourth number is not expected, so its empty slot must not count as a
  // failure.
  const size_t count = halves.size() == 2 ? 4 : 3;
  for (size_t i = 0; i < count; ++i) {
    if (!numbers[i]) return not_a_version();
  }
  Version version;
  version.major = *numbers[0];
  version.minor = *numbers[1];
  if (count == 4) {
    version.hotfix = *numbers[2];
    version.build = *numbers[3];
  } else {
    // The third field is the build here: "1.0.183" becomes major 1, minor 0, build 183, and hotfix
    // stays empty, not zero.
    version.build = *numbers[2];
  }
  return version;
}

Result<Version> OfferedVersion(std::string_view major, std::string_view minor, std::string_view hotfix,
                               std::string_view build_number) {
  const std::optional<uint64_t> numbers[] = {Number(major), Number(minor), Number(hotfix), Number(build_number)};
  for (const auto& n : numbers) {
    if (!n) return Errorf("the offer's version '{}.{}.{}-{}' is not a version", major, minor, hotfix, build_number);
  }
  return Version{*numbers[0], *numbers[1], *numbers[2], *numbers[3]};
}

std::strong_ordering CompareVersions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  // With a hotfix on one side only, the build decides: 1.0.0-183 and 1.0.183 compare as equal.
  if (a.hotfix && b.hotfix) {
    if (auto c = *a.hotfix <=> *b.hotfix; std::is_neq(c)) return c;
  }
  return a.build <=> b.build;
}

// Leading zeros are not kept: "1.0.0-00183" is printed as "1.0.0-183".
std::string FormatVersion(const Version& version) {
  if (version.hotfix) return fmt::format("{}.{}.{}-{}", version.major, version.minor, *version.hotfix, version.build);
  return fmt::format("{}.{}.{}", version.major, version.minor, version.build);
}

Error JudgePackageVersion(const std::string& path, std::string_view inside, const Version& offered,
                          const Version& running) {
  Result<Version> held = ParseVersion(inside);
  if (!held.ok()) return Errorf("package '{}' refused: its own version cannot be read ({})", path, held.error());
  // The offer's hotfix is compared only where the package has one (a Windows Installer package
  // does not).
  Version asked = offered;
  if (!held->hotfix) asked.hotfix.reset();
  // The second test is needed because CompareVersions skips a hotfix that only one side has; a
  // package with a hotfix must not match an offer without one.
  if (std::is_neq(CompareVersions(*held, asked)) || held->hotfix != asked.hotfix) {
    return Errorf("package '{}' refused: it holds version {}, not the offered {}", path, FormatVersion(*held),
                  FormatVersion(asked));
  }
  // Equal is refused too, so the same version is not installed again: a package holding 1.0.183
  // does not replace a running 1.0.0-183.
  if (std::is_lteq(CompareVersions(*held, running))) {
    return Errorf("package '{}' refused: its version {} is not newer than this agent's {}", path, FormatVersion(*held),
                  FormatVersion(running));
  }
  return {};
}

}  // namespace q9::auto_update
