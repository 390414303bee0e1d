/*
 * Converts display arguments to and from JSON, turning failures into fallback values.
 */
#include "db/records.h"

#include "base/json_codec.h"

namespace q9::db {

std::string MarshalDisplayArgs(const std::optional<std::vector<std::string>>& args) {
  try {
    return json::ToJson(args);
  } catch (const std::exception&) {
    return "[]";
  }
}

std::optional<std::vector<std::string>> UnmarshalDisplayArgs(std::string_view text) {
  std::optional<std::vector<std::string>> args;
  // FromJson returns an error when it fails, so true means unreadable text.
  if (json::FromJson(text, args)) return std::nullopt;
  return args;
}

}  // namespace q9::db
