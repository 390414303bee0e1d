// Hardware identities set by the test; each can be made to fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/system_facts.h"

namespace q9::fakes {

// Answers hardware identity queries from public fields that a test may change at any time between
// calls. The three queries go through one helper, which records the operation name and then
// returns either the error set for that name or the field's current value.
class FakeSignatureFacts : public platform::ISignatureFacts {
 public:
  std::string bios = "4C4C4544-0042-3510-8052-B4C04F564433";
  std::string disk = "WD-WCC6Y1234567";
  std::vector<std::string> macs = {"00:1a:2b:3c:4d:5e", "3c:22:fb:01:02:03"};
  std::map<std::string, Error> failures;  // "GetBiosUuid", "GetSystemVolumeDiskUuid", "GetMacAddrs"
  std::vector<std::string> asked;

  Result<std::string> GetBiosUuid() override { return answer("GetBiosUuid", bios); }
  Result<std::string> GetSystemVolumeDiskUuid() override { return answer("GetSystemVolumeDiskUuid", disk); }
  Result<std::vector<std::string>> GetMacAddrs() override { return answer("GetMacAddrs", macs); }

 private:
  template <class T>
  Result<T> answer(const std::string& op, const T& value) {
    // Recorded before the failure lookup, so failed queries show up as well.
    asked.push_back(op);
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return value;
  }
};

}  // namespace q9::fakes
