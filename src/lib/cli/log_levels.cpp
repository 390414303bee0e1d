/*
 * Keeps log levels in a small text file that is read afresh on each call, with nothing cached in
 * between. ReadLines splits the file and ComponentOf decides whose line each one is; ShowLevels
 * folds the lines into a table, while SetLevel rebuilds the whole text around one changed line. A
 * component without a line has the default level, which is why ResetLevels only has to delete the
 * file. SetLevel trusts its caller to have used IsKnownComponent and ParseLevel first.
 */
#include "cli/log_levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "logger/logger.h"
#include "utils/file_routines.h"

namespace q9::cli {

namespace {

// The diagnostics collection spells this name out itself, so a rename has to be made there too.
constexpr const char* kLevelsFile = "component.debug";

// The components that log, by the names their loggers carry.
constexpr std::array<std::string_view, 16> kComponents = {
    "lib_service",       "lib_utils",   "lib_websocket",  "lib_system",       "lib_handler", "lib_device_uuid",
    "lib_auto_update",   "lib_quit_manager", "lib_user",  "lib_user_platform", "lib_ipc",    "lib_login_manager",
    "lib_db",            "lib_crypto",  "lib_activity_service", "lib_updater"};

std::string LevelsPath(const std::string& data_folder) {
  return (std::filesystem::path(data_folder) / kLevelsFile).string();
}

// The file's lines; none when there is no file.
Result<std::vector<std::string>> ReadLines(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::vector<std::string>{};
  Result<std::string> text = utils::ReadFileToBytes(path);
  if (!text.ok()) return Errorf("cannot read {}: {}", path, text.error());
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a=1\nb=2" the first line ends at 3 and the next starts at 4; the second has no newline,
  // so the text's size, 7, ends it. A final newline adds no empty line, but blank lines in between
  // are kept, so that SetLevel can write them back.
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> ComponentOf(const std::string& line) {
  size_t eq = line.find('=');
  // Exactly one '=' is required: "lib_db=5" gives "lib_db", while "lib_db" and "a=b=c" give
  // nothing. Spaces are not trimmed and stay part of the name.
  if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) return std::nullopt;
  return line.substr(0, eq);
}

}  // namespace

bool IsKnownComponent(const std::string& name) {
  return std::find(kComponents.begin(), kComponents.end(), name) != kComponents.end();
}

std::string UnknownComponentText(const std::string& name) {
  std::string known;
  for (std::string_view c : kComponents) {
    known += known.empty() ? "" : ", ";
    known += c;
  }
  return fmt::format("unknown component '{}' (the components are {})", name, known);
}

Result<int> ParseLevel(const std::string& text) {
  for (int level = 0; level <= 6; ++level) {
    // Compares whole texts instead of converting to a number, so "05", "+5" and "5x" are refused,
    // as is a name in other letter case.
    if (text == logger::LevelName(static_cast<logger::Level>(level)) || text == std::to_string(level)) return level;
  }
  return Error::New(fmt::format("unknown level '{}' (panic, fatal, error, warning, info, debug, trace or 0 to 6)", text));
}

Result<std::string> ShowLevels(const std::string& data_folder) {
  Result<std::vector<std::string>> lines = ReadLines(LevelsPath(data_folder));
  if (!lines.ok()) return lines.error();
  // What the agent reads: the last valid line of a component wins.
  std::map<std::string, std::string> set;
  for (const std::string& line : *lines) {
    std::optional<std::string> component = ComponentOf(line);
    // The +1 skips the '=': for "lib_db=5" the value starts at 7. Names outside kComponents are
    // stored too, but the table below does not look them up.
    if (component) set[*component] = line.substr(component->size() + 1);
  }
  std::string out = fmt::format("{:<22}{}\n", "COMPONENT", "LEVEL");
  // The width of 22 leaves two spaces after the longest name, lib_activity_service. The last
  // branch may read it->second because a missing entry was handled by the first.
  for (std::string_view c : kComponents) {
    auto it = set.find(std::string(c));
    Result<int> level = it == set.end() ? Result<int>(logger::kDefaultLevel) : ParseLevel(it->second);
    if (it == set.end()) {
      out += fmt::format("{:<22}{} (default)\n", c, logger::LevelName(logger::Level::Info));
    } else if (level.ok()) {
      out += fmt::format("{:<22}{}\n", c, logger::LevelName(static_cast<logger::Level>(*level)));
    } else {
      out += fmt::format("{:<22}'{}' (not a level: the agent keeps its default)\n", c, it->second);
    }
  }
  return out;
}

Error SetLevel(const std::string& data_folder, const std::string& component, int level) {
  const std::string path = LevelsPath(data_folder);
  Result<std::vector<std::string>> lines = ReadLines(path);
  if (!lines.ok()) return lines.error();
  std::string text;
  bool replaced = false;
  for (const std::string& line : *lines) {
    // A line without a component compares unequal to any name and is copied. Setting lib_db to 5
    // in "lib_db=4\nlib_ipc=2\nlib_db=6" gives "lib_db=5\nlib_ipc=2\n".
    if (ComponentOf(line) == component) {
      if (replaced) continue;  // one line per component: later ones would override it
      text += fmt::format("{}={}\n", component, level);
      replaced = true;
    } else {
      text += line + "\n";
    }
  }
  // The loop ended each copied line with a newline, so the new entry starts on a line of its own
  // even if the file lacked a final one.
  if (!replaced) text += fmt::format("{}={}\n", component, level);
  if (Error err = utils::WriteFile(path, text)) return Errorf("cannot write {}: {}", path, err);
  return {};
}

Error ResetLevels(const std::string& data_folder) {
  const std::string path = LevelsPath(data_folder);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Removing a file that does not exist sets no error, so a second reset succeeds as well.
  if (ec) return Errorf("cannot remove {}: {}", path, ec.message());
  return {};
}

}  // namespace q9::cli
