/*
 * Brings one kind of data from its recorded version to the wanted one. Update asks the updater for
 * both versions, finds the shortest chain of edges between them, runs one named step per edge and
 * then records the final version. That record is written once, after the last step, so a failure
 * midway makes the next run repeat steps that had already succeeded, and steps must tolerate this.
 */
#include "updater/updater.h"

#include <charconv>
#include <deque>
#include <set>

#include "base/go_format.h"
#include "updater/log.h"
#include "utils/file_routines.h"

namespace q9::updater {

std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  std::set<int> nodes;
  std::map<int, std::vector<int>> arcs;
  for (const UpdaterEdge& e : edges) {
    nodes.insert(e.from);
    nodes.insert(e.to);
    arcs[e.from].push_back(e.to);
  }
  if (!nodes.contains(from) || !nodes.contains(to)) return {};
  // Breadth-first search: every arc costs 1.
  std::map<int, int> previous;
  std::deque<int> queue{from};
  // The start is its own predecessor, which marks it as visited so that a cycle cannot queue it
  // again.
  previous[from] = from;
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    if (v == to) break;
    for (int next : arcs[v]) {
      if (previous.contains(next)) continue;
      previous[next] = v;
      queue.push_back(next);
    }
  }
  if (!previous.contains(to)) return {};
  // Walks the predecessors back from the target. With edges 1 to 2 and 2 to 3, going from 1 to 3
  // collects 3, 2, 1, which is returned reversed.
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(previous[path.back()]);
  return {path.rbegin(), path.rend()};
}

Error invoke(IUpdater& updater, const std::string& name) {
  const auto& steps = updater.steps();
  auto it = steps.find(name);
  if (it == steps.end()) {
    LOG_ERROR(log, "Cannot find function of {}", name);
    return ErrNoEdgeFunction;
  }
  if (Error err = it->second()) {
    // The step's own error appears only in this log line; the caller gets a fixed sentinel.
    LOG_ERROR(log, "{} failed, {}", name, err);
    return ErrUpdateEdgeFailed;
  }
  return {};
}

Error Update(IUpdater& updater) {
  LOG_INFO(log, "Start to update {}", updater.TypeName());
  const int to = updater.getToVersion();
  const int from = TRY(updater.getFromVersion());
  if (from == to) {
    LOG_INFO(log, "Already Up-to-date");
    return {};
  }
  std::vector<int> path = ShortestPath(updater.getEdges(), from, to);
  // The versions differ here, so a usable path has at least two entries. A recorded version that
  // no edge mentions, such as 4, gives an empty path.
  if (path.size() < 2) {
    LOG_ERROR(log, "Failed to find update path from {} to {}", from, to);
    return ErrFindNoPath;
  }
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    TRY(invoke(updater, "Updater_" + std::to_string(path[i]) + "_" + std::to_string(path[i + 1])));
  }
  TRY(updater.SetVersion(to));
  LOG_INFO(log, "Update {} success from {} to {}", updater.TypeName(), from, to);
  return {};
}

Result<int> ReadVersionFile(const std::string& path) {
  std::string text = TRY(utils::ReadFileToBytes(path));
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  int version = 0;
  auto [ptr, ec] = std::from_chars(begin, end, version, 10);
  // The number must fill the whole text: "3" is accepted, while empty text, "3\n" or a value too
  // large for int is an error.
  if (begin == end || ec != std::errc() || ptr != end) {
    return Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(text));
  }
  return version;
}

Error WriteVersionFile(const std::string& path, int version) {
  return utils::WriteFile(path, std::to_string(version), platform::kWrite | platform::kCreate | platform::kTruncate,
                          0600);
}

}  // namespace q9::updater
