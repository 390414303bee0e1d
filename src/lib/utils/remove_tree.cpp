/*
 * Deletes a tree depth first and collects the paths that remain. Remove handles one entry and
 * calls EmptyFolder for a folder, which calls Remove for each child; a folder is deleted only
 * after its content is gone. The entry counter and the list of leftovers are shared by the whole
 * walk, so a remover serves one tree. Leftovers are listed children first, with the root last.
 */
#include "utils/remove_tree.h"

#include <string>
#include <system_error>

#include "platform/file.h"
#include "utils/log.h"

namespace q9::utils {

namespace {

// u8string yields char8_t text in C++20, which has to be copied to become a std::string.
std::string Utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return {text.begin(), text.end()};
}

class TreeRemover {
 public:
  explicit TreeRemover(const RemoveTreeLimits& limits) : limits_(limits) {}

  // Removes `path` and what it holds; false when something of it stays.
  bool Remove(const std::filesystem::path& path, std::size_t depth) {
    // EmptyFolder checks the same limit before each child, so this matters for the root when the
    // limit is 0.
    if (seen_ >= limits_.max_entries) return Left(path);
    ++seen_;
    Result<platform::EntryKind> kind = platform::KindOfEntry(Utf8(path));
    if (!kind.ok()) return Failed(path, kind.error().message());
    // An entry that vanished since it was listed counts as removed.
    if (*kind == platform::EntryKind::kMissing) return true;
    if (*kind == platform::EntryKind::kFolder && !EmptyFolder(path, depth)) return Left(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return Failed(path, ec.message());
    return true;
  }

  std::vector<std::filesystem::path> TakeLeft() { return std::move(left_); }

 private:
  // Removes what the folder holds; false when something of it stays.
  bool EmptyFolder(const std::filesystem::path& folder, std::size_t depth) {
    // The root has depth 0: with a limit of 2, the root and its child folders are entered, while a
    // folder at depth 2 stays, even an empty one.
    if (depth >= limits_.max_depth) {
      LOG_ERROR(log, "Not removing '{}': it is more than {} folders deep", Utf8(folder), limits_.max_depth);
      return false;
    }
    bool all = true;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (seen_ >= limits_.max_entries) {
        // The flag keeps the folders further up from logging the same stop again. Entries not yet
        // visited are not listed one by one; the folders holding them are.
        if (!stopped_) LOG_ERROR(log, "Stopped removing '{}' after {} entries", Utf8(folder), limits_.max_entries);
        stopped_ = true;
        return false;
      }
      // Remove stands before && so that the remaining siblings are still tried after one has
      // failed.
      all = Remove(it->path(), depth + 1) && all;
    }
    // Listing errors end the loop through ec instead of throwing, so a broken listing must be told
    // apart from a finished one here.
    if (ec) {
      LOG_ERROR(log, "Failed to list '{}': {}", Utf8(folder), ec.message());
      return false;
    }
    return all;
  }

  bool Failed(const std::filesystem::path& path, const std::string& why) {
    LOG_ERROR(log, "Failed to remove '{}': {}", Utf8(path), why);
    return Left(path);
  }

  bool Left(const std::filesystem::path& path) {
    left_.push_back(path);
    return false;
  }

  RemoveTreeLimits limits_;
  std::size_t seen_ = 0;
  bool stopped_ = false;
  std::vector<std::filesystem::path> left_;
};

}  // namespace

std::vector<std::filesystem::path> RemoveTree(const std::filesystem::path& root, const RemoveTreeLimits& limits) {
  TreeRemover remover(limits);
  remover.Remove(root, 0);
  return remover.TakeLeft();
}

}  // namespace q9::utils
