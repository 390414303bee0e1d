// The exit status of the entry point, with a service host that the test plays.
#include "service/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.h"

namespace q9::service {
namespace {

TEST(RunService, AFailedHostEndsTheProcessWithStatusOneAtFatalLevel) {
  struct Case {
    const char* name;
    Error host_result;
    int status;
    const char* level;  // of the line naming the host's error; null: no line
  };
  const Case cases[] = {
      {"stopped", Error(), 0, nullptr},
      {"failed", Error::New("service host: the control dispatcher is not connected"), 1, "level=fatal"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    logger::SetObserver([&lines](std::string_view line) { lines.emplace_back(line); });
    std::string name;
    int status = RunService(
        [&](const platform::ServiceIdentity& identity, const std::function<void()>&, const std::function<void()>&) {
          name = identity.name;
          return c.host_result;
        });
    logger::SetObserver({});
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(name, "velsq9ia-service") << c.name;
    std::string logged;
    for (const std::string& line : lines) {
      if (c.host_result && line.find(c.host_result.message()) != std::string::npos) logged = line;
    }
    if (c.level == nullptr) {
      EXPECT_TRUE(logged.empty()) << c.name;
    } else {
      EXPECT_NE(logged.find(c.level), std::string::npos) << c.name << ": " << logged;
    }
  }
}

}  // namespace
}  // namespace q9::service
