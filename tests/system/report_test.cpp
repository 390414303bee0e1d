/*
 * Checks how system facts become info and status records on a report queue, and when a status is
 * worth sending at all. A Manager over a fake fact source goes to the report functions together
 * with a queue that records what it receives. The last status sent lives outside both objects, so
 * the fixture clears it before and after each test. Within a test the order of calls matters: the
 * first status is sent, and later ones are compared with it.
 */
#include "system/report.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_system_facts.h"
#include "fakes/log_capture.h"
#include "protocol/message.h"

namespace q9::system {
namespace {

// Stores the record before returning fail, so a call that the queue refuses still leaves an entry.
// Tests can thus tell a refused send from one that was never attempted. A default Error converts
// to false, which means success.
class RecordingQueue : public IReportQueue {
 public:
  Error QueueSystemInfo(const protocol::SystemInfo& info) override {
    infos.push_back(info);
    return fail;
  }
  Error QueueSystemStatus(const protocol::SystemStatus& status) override {
    statuses.push_back(status);
    return fail;
  }
  std::vector<protocol::SystemInfo> infos;
  std::vector<protocol::SystemStatus> statuses;
  Error fail;
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLastStatusSentForTest(); }
  void TearDown() override { ResetLastStatusSentForTest(); }

  std::shared_ptr<fakes::FakeSystemFacts> facts = std::make_shared<fakes::FakeSystemFacts>();
  Manager manager{facts};
  RecordingQueue queue;
  fakes::LogCapture logs;
};

protocol::SystemStatus Status(int64_t uptime, int64_t total, int64_t used, bool enc, std::string ip) {
  protocol::SystemStatus s;
  s.uptime = uptime;
  s.storageTotal = total;
  s.storageUsage = used;
  s.diskEncrypted = enc;
  s.primaryIp = std::move(ip);
  return s;
}

TEST_F(ReportTest, NeedUpdateRules) {
  const auto base = Status(100, 5000, 1000, false, "10.0.0.1");
  struct Case {
    const char* name;
    protocol::SystemStatus last;
    protocol::SystemStatus current;
    bool send;
  };
  // The usage rate is current / (last + 1), and a rate outside roughly 0.99 to 1.01 triggers a
  // send. From 1000, 1005 / 1001 = 1.004 and 992 / 1001 = 0.991 stay inside, while 1020 / 1001 =
  // 1.019 and 990 / 1001 = 0.989 fall outside. With 0 on both sides the rate is 0 / 1 = 0, so an
  // unchanged status is still sent.
  const Case cases[] = {
      {"unchanged", base, base, false},
      {"used 1000 -> 1005 (rate 1005/1001)", base, Status(100, 5000, 1005, false, "10.0.0.1"), false},
      {"used 1000 -> 1020 (rate above 1.01)", base, Status(100, 5000, 1020, false, "10.0.0.1"), true},
      {"used 1000 -> 992 (rate above 0.99)", base, Status(100, 5000, 992, false, "10.0.0.1"), false},
      {"used 1000 -> 990 (rate below 0.99)", base, Status(100, 5000, 990, false, "10.0.0.1"), true},
      {"used 0 -> 0 (rate 0)", Status(100, 5000, 0, false, ""), Status(100, 5000, 0, false, ""), true},
      {"boot time", base, Status(101, 5000, 1000, false, "10.0.0.1"), true},
      {"drive size", base, Status(100, 5001, 1000, false, "10.0.0.1"), true},
      {"encryption", base, Status(100, 5000, 1000, true, "10.0.0.1"), true},
      {"primary address", base, Status(100, 5000, 1000, false, ""), true},
      {"first status of the process", protocol::SystemStatus{}, base, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needUpdateDeviceStatus(c.last, c.current), c.send);
  }
}

TEST_F(ReportTest, UsageChangeIsLoggedWithItsRate) {
  EXPECT_TRUE(needUpdateDeviceStatus(Status(1, 5000, 1000, false, ""), Status(1, 5000, 1020, false, "")));
  // 1020 / 1001 = 1.018981018981..., written with 12 significant digits.
  EXPECT_TRUE(logs.Has({"level=info", "storageUsage chagned from 1000 to 1020, rate: 1.01898101898"}));
}

TEST_F(ReportTest, FirstStatusSentThenOnlyChanges) {
  ASSERT_FALSE(reportSystemStatus(manager, queue));
  ASSERT_EQ(queue.statuses.size(), 1U);
  EXPECT_EQ(queue.statuses[0], Status(1710401415, 100000, 1000, false, "10.0.0.7"));
  EXPECT_EQ(LastStatusSent(), queue.statuses[0]);

  // The same facts again: the rate is 1000 / 1001 = 0.999 and no other field differs, so the count
  // stays at 1.
  ASSERT_FALSE(reportSystemStatus(manager, queue));
  EXPECT_EQ(queue.statuses.size(), 1U);

  // A new connection: the last status sent survives it, so nothing is repeated.
  RecordingQueue next_connection;
  Manager fresh{facts};
  ASSERT_FALSE(reportSystemStatus(fresh, next_connection));
  EXPECT_TRUE(next_connection.statuses.empty());

  facts->primary_ip = "10.0.0.8";
  // Only the address differs from the last status sent, and that alone is enough.
  ASSERT_FALSE(reportSystemStatus(fresh, next_connection));
  ASSERT_EQ(next_connection.statuses.size(), 1U);
  EXPECT_EQ(next_connection.statuses[0].primaryIp, "10.0.0.8");
}

TEST_F(ReportTest, QueueFailureIsReturnedAndTheStatusCountsAsSent) {
  queue.fail = Error::New("websocket timeout");
  Error err = reportSystemStatus(manager, queue);
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.Has({"level=error", "Failed to BufferResponse websocket timeout"}));
  queue.fail = {};
  // The refused status is already remembered as sent, so the unchanged facts are not queued again
  // once the queue works. The single entry is the one stored by the failed call.
  ASSERT_FALSE(reportSystemStatus(manager, queue));
  EXPECT_EQ(queue.statuses.size(), 1U);
}

TEST_F(ReportTest, FailingFactSendsNothing) {
  struct Case {
    const char* op;
    const char* line;
  };
  const Case cases[] = {
      {"Uptime", "Failed to get Uptime boom"},
      {"StorageInfo", "Failed to get StorageInfo boom"},
      {"IsDiskEncrypted", "Failed to get IsDiskEncrypted boom"},
      {"PrimaryIP", "Failed to get PrimaryIp boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ResetLastStatusSentForTest();
    // Assigning the whole map drops the failure of the previous case, so one fact fails per pass.
    facts->failures = {{c.op, Error::New("boom")}};
    Error err = reportSystemStatus(manager, queue);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "boom");
    EXPECT_TRUE(queue.statuses.empty());
    EXPECT_TRUE(logs.Has({"level=error", c.line}));
    // A status that could not be completed must not become the one that later reports are compared
    // with.
    EXPECT_EQ(LastStatusSent(), protocol::SystemStatus{});
  }
}

TEST_F(ReportTest, SystemInfoRecord) {
  ASSERT_FALSE(reportSystemInfo(manager, queue));
  ASSERT_EQ(queue.infos.size(), 1U);
  Result<std::string> json = protocol::EncodePayload(queue.infos[0]);
  ASSERT_TRUE(json.ok());
  // The text is compared exactly, so field names, field order and unquoted numbers are all fixed
  // here.
  EXPECT_EQ(*json,
            R"json({"platform":"Linux","hostname":"pc-17","agentVersion":"1.0.0-00183","agentApiVersion":"0.3.39",)json"
            R"json("cpuBrand":"Test CPU @ 3.0GHz","cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":8589934592,)json"
            R"json("uuid":"4c4c4544-0042-3510-8052-b4c04f564433","serialNumber":"SN-1",)json"
            R"json("os":"Debian GNU/Linux 12 (bookworm)","osVersion":"6.1.0-18-amd64","arch":"amd64"})json");
}

TEST_F(ReportTest, SystemInfoStopsAtTheFirstFailure) {
  struct Case {
    const char* op;
    const char* line;
  };
  const Case cases[] = {
      {"Hostname", "Failed to get Hostname boom"},  {"CpuInfo", "Failed to get CpuInfo boom"},
      {"Memory", "Failed to get Memory info boom"}, {"HwIdInfo", "Failed to get HwIdInfo boom"},
      {"OsInfo", "Failed to get OsInfo boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    facts->failures = {{c.op, Error::New("boom")}};
    facts->calls = 0;
    logs.Clear();
    Error err = reportSystemInfo(manager, queue);
    ASSERT_TRUE(err);
    EXPECT_TRUE(queue.infos.empty());
    EXPECT_TRUE(logs.Has({"level=error", c.line}));
  }
  // Facts after the failing one are not asked for.
  facts->failures = {{"Hostname", Error::New("boom")}};
  facts->calls = 0;
  (void)reportSystemInfo(manager, queue);
  // A count of 1 shows that the Hostname error ends the gathering at once.
  EXPECT_EQ(facts->calls, 1);
}

TEST_F(ReportTest, SystemInfoQueueFailure) {
  queue.fail = Error::New("websocket timeout");
  Error err = reportSystemInfo(manager, queue);
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.Has({"level=error", "Failed to BufferResponse websocket timeout"}));
}

}  // namespace
}  // namespace q9::system
