// A set of account names that answers "is there a name equal to this one under SameUsername"
// in constant time on average, so that comparing every name with every other one grows
// linearly with the number of users.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q9::handler {

// A key shared by every pair of names that SameUsername holds for (and by a few more, which
// the exact comparison then tells apart): ASCII letters lowered, and every other code point,
// every invalid byte and the letters k and s (which non-ASCII letters fold to) made one marker.
std::string nameBucketKey(std::string_view name);

class NameIndex {
 public:
  NameIndex() = default;
  explicit NameIndex(const std::vector<std::string>& names);

  // Adds a name under the position `pos`.
  void Add(std::string_view name, size_t pos);
  // Whether any added name is the same account as `name`.
  [[nodiscard]] bool Contains(std::string_view name) const;
  // Positions of the added names that are the same account as `name`, in the order added.
  [[nodiscard]] std::vector<size_t> Find(std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    size_t pos;
  };
  std::unordered_map<std::string, std::vector<Entry>> buckets_;
};

}  // namespace q9::handler
