// Versioned migrations: the shortest chain of steps from the data's version to the wanted one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::updater {

inline const Sentinel ErrFindNoPath{"Updater find no path"};
inline const Sentinel ErrNoEdgeFunction{"No corresponding edge function"};
inline const Sentinel ErrUpdateEdgeFailed{"Update edge failed"};

struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

// One kind of migrated data. Each edge from→to has a step named "Updater_<from>_<to>" in steps().
class IUpdater {
 public:
  virtual ~IUpdater() = default;
  virtual Error SetVersion(int version) = 0;
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  virtual Result<int> getFromVersion() const = 0;
  virtual int getToVersion() const = 0;
  virtual std::string TypeName() const = 0;
  virtual const std::map<std::string, std::function<Error()>>& steps() const = 0;
};

// Migrates one kind of data; records the wanted version only after every step succeeded.
Error Update(IUpdater& updater);

// Runs the step of that name.
Error invoke(IUpdater& updater, const std::string& name);

// The versions along a shortest path of edges from `from` to `to` (empty when there is none).
std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to);

// A version file: decimal digits only.
Result<int> ReadVersionFile(const std::string& path);
Error WriteVersionFile(const std::string& path, int version);

}  // namespace q9::updater
