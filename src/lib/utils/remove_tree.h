// Removal of a folder with everything in it, one entry at a time, that always returns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace q9::utils {

struct RemoveTreeLimits {
  std::size_t max_depth = 32;        // levels of folders below the root that are entered
  std::size_t max_entries = 100000;  // entries looked at in all
};

// Removes `root` and what it holds, entry by entry, and returns what is still there: each entry
// that could not be removed and every folder above it up to `root`. A link (on Windows any reparse
// point) is removed itself, never followed. Folders deeper than `limits.max_depth` are not entered
// and the walk ends after `limits.max_entries` entries, so a planted or endless tree cannot hold
// the caller. A missing `root` is nothing to remove. Each failure is logged once and skipped.
// Unlike std::filesystem::remove_all, which in the mingw-w64 C++ library never returns once an
// entry cannot be removed (a package that Windows Installer or a virus scanner holds open).
std::vector<std::filesystem::path> RemoveTree(const std::filesystem::path& root, const RemoveTreeLimits& limits = {});

}  // namespace q9::utils
