// Who controls each path, as a test sets it; every path not set is the system's. Records the
// paths asked about, in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/entry_control.h"

namespace q9::fakes {

class FakeEntryControl : public platform::IEntryControl {
 public:
  std::map<std::string, Result<platform::EntryControl>> answers;
  std::vector<std::string> asked;

  void Set(const std::string& path, platform::Control control, std::string detail = {}) {
    answers.insert_or_assign(path, platform::EntryControl{control, std::move(detail)});
  }
  void Fail(const std::string& path, std::string message) {
    answers.insert_or_assign(path, Error::New(std::move(message)));
  }

  Result<platform::EntryControl> ControlOf(const std::string& path) override {
    asked.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end()) return platform::EntryControl{platform::Control::kTrusted, "S-1-5-18"};
    return it->second;
  }
};

}  // namespace q9::fakes
