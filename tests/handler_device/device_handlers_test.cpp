/*
 * Feeds raw JSON messages to the device handlers and checks the effects they leave: calls into
 * other components, the stored device status and the agent flags. The fixture replaces functions
 * in the shared deviceActions() table with lambdas that append to one list, so a test can compare
 * both which actions ran and their order. Status, flags and the action table outlive a single
 * test, so setup and teardown reset them.
 */
#include "handler/device_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_data_folder.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"

namespace q9::handler {
namespace {

// Records every call the handlers make into other components.
class DeviceHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetDeviceStatusForTest();
    utils::AgentFlags().set(false, {utils::MasterKeyReady, utils::DeviceStatusReady});
    auto& a = deviceActions();
    a.decryptMasterKey = [this](std::string_view key) {
      calls.push_back("decrypt " + std::string(key));
      // A default-constructed Error means success, so only the key "good" decrypts.
      return key == "good" ? Error{} : Error::New("Failed to decrypt (bad tag)");
    };
    a.track = [this] {
      calls.push_back("track");
      // Read when the handler calls, not when the lambda is installed, so a test can still set the
      // error after SetUp.
      return track_error;
    };
    a.doQuit = [this] { calls.push_back("quit"); };
    a.addAgentApproved = [this] { calls.push_back("approved"); };
    a.syncUser = [this](bool locally) {
      calls.push_back(locally ? "sync local" : "sync server");
      return sync_error;
    };
    a.closeConnection = [this] {
      calls.push_back("close");
      return Error{};
    };
    a.update = [this](const protocol::DeviceUpgrade& u) {
      calls.push_back("update " + u.major + " " + u.minor + " " + u.hotfix + " " + u.build_number + " " + u.url + " " +
                      u.checksum);
      return Error{};
    };
  }
  // The lambdas capture this fixture, so they must leave the shared table before it is destroyed.
  void TearDown() override { ResetDeviceActions(); }

  static json::Raw Data(std::string text) { return json::Raw{std::move(text)}; }

  testing::TempDataFolder folder;
  std::vector<std::string> calls;
  Error track_error;
  Error sync_error;
};

TEST_F(DeviceHandlersTest, DeviceMetaKeyInstallsTheKey) {
  DeviceMetaKey h;
  h.Handle(Data(R"({"key":"bad"})"));
  EXPECT_FALSE(utils::AgentFlags().Get(utils::MasterKeyReady));
  // A numeric key and an empty payload are dropped before decryption, which is why the call list
  // below holds only two entries.
  h.Handle(Data(R"({"key":5})"));
  h.Handle(Data(""));
  EXPECT_FALSE(utils::AgentFlags().Get(utils::MasterKeyReady));
  // The upper-case field name is accepted too.
  h.Handle(Data(R"({"KEY":"good"})"));
  EXPECT_TRUE(utils::AgentFlags().Get(utils::MasterKeyReady));
  EXPECT_EQ(calls, (std::vector<std::string>{"decrypt bad", "decrypt good"}));
}

TEST_F(DeviceHandlersTest, DeviceStatusAppliesTheStatusTable) {
  // One row: the status held beforehand, the one in the message, the one expected in memory and on
  // disk, and the expected calls in order.
  struct Case {
    std::string stored;
    std::string received;
    std::string written;
    std::vector<std::string> calls;
  };
  // "updated" and "non-updated" are both stored as "approved" and start tracking, but
  // addAgentApproved runs only if the stored status was not yet "approved". "console-removed" is
  // stored as "removed" and quits, while a plain "removed" is only stored. Other words are kept
  // verbatim, and matching is case-sensitive, so "Updated" triggers nothing.
  const Case cases[] = {
      {"init", "updated", "approved", {"approved", "track"}},
      {"staged", "non-updated", "approved", {"approved", "track"}},
      {"approved", "updated", "approved", {"track"}},
      {"approved", "console-removed", "removed", {"quit"}},
      {"approved", "removed", "removed", {}},
      {"init", "staged", "staged", {}},
      {"init", "Updated", "Updated", {}},
      {"init", "some-new-word", "some-new-word", {}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(utils::SetDeviceStatus(c.stored));
    // The previous row left this flag set; without clearing it, the last check of the loop would
    // prove nothing.
    utils::AgentFlags().set(false, {utils::DeviceStatusReady});
    calls.clear();
    DeviceStatus().Handle(Data(R"({"status":")" + c.received + R"("})"));
    EXPECT_EQ(utils::GetDeviceStatus(), c.written) << c.received;
    EXPECT_EQ(folder.Read("device_status"), c.written) << c.received;
    EXPECT_EQ(calls, c.calls) << c.stored << " + " << c.received;
    EXPECT_TRUE(utils::AgentFlags().Get(utils::DeviceStatusReady)) << c.received;
  }
}

TEST_F(DeviceHandlersTest, DeviceStatusGoesOnWhenTrackFails) {
  // A tracking failure neither undoes the approval nor holds back the ready flag.
  track_error = Error::New("disk full");
  DeviceStatus().Handle(Data(R"({"status":"updated"})"));
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_TRUE(utils::AgentFlags().Get(utils::DeviceStatusReady));
}

TEST_F(DeviceHandlersTest, DeviceStatusThatCannotBeStoredIsNotReady) {
  std::filesystem::remove_all(folder.path());  // the status file cannot be written any more
  DeviceStatus().Handle(Data(R"({"status":"staged"})"));
  // A failed write also leaves the status in memory unchanged.
  EXPECT_EQ(utils::GetDeviceStatus(), "init");
  EXPECT_FALSE(utils::AgentFlags().Get(utils::DeviceStatusReady));
  DeviceStatus().Handle(Data(R"({"status":3})"));
  EXPECT_FALSE(utils::AgentFlags().Get(utils::DeviceStatusReady));
}

TEST_F(DeviceHandlersTest, ErrorCodesThreeAndFourEndTheEnrolment) {
  ASSERT_FALSE(utils::SetDeviceStatus("approved"));
  ErrorHandler h;
  h.Handle(Data(R"({"code":1,"message":"other"})"));
  // The code must be a number; the string "3" does not count as 3.
  h.Handle(Data(R"({"code":"3"})"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");

  h.Handle(Data(R"({"code":4,"message":"dup","timestamp":1})"));
  EXPECT_EQ(utils::GetDeviceStatus(), "device_uuid_duplicated");
  // The connection is closed before quitting.
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "quit"}));

  calls.clear();
  h.Handle(Data(R"({"code":3})"));
  EXPECT_EQ(folder.Read("device_status"), "removed");
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "quit"}));
}

TEST_F(DeviceHandlersTest, ErrorStillHandsBackWhenTheStatusCannotBeStored) {
  std::filesystem::remove_all(folder.path());
  // Closing and quitting do not depend on the status write succeeding.
  ErrorHandler().Handle(Data(R"({"code":3})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "quit"}));
}

TEST_F(DeviceHandlersTest, NotifyDeviceSyncsOrReconnects) {
  NotifyDevice h;
  h.Handle(Data(R"({"action":"fullsync"})"));
  // A failed sync is still recorded once, and the handler goes on to serve later messages.
  sync_error = Error::New("server gone");
  h.Handle(Data(R"({"action":"fullsync"})"));
  h.Handle(Data(R"({"action":"approve"})"));
  h.Handle(Data(R"({"action":"remove"})"));
  h.Handle(Data(R"({"action":"reboot"})"));
  h.Handle(Data(R"({"action":1})"));
  // "approve" and "remove" each close the connection; an unknown or non-string action does
  // nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync server", "sync server", "close", "close"}));
}

TEST_F(DeviceHandlersTest, DeviceUpgradePassesTheOfferOn) {
  DeviceUpgrade h;
  h.Handle(Data(R"({"major":"1","minor":"0","hotfix":"2","build_number":"184","url":"http://x/p","checksum":"ab"})"));
  // One field of the wrong type rejects the whole offer, so no update starts with partly empty
  // values.
  h.Handle(Data(R"({"build_number":184})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"update 1 0 2 184 http://x/p ab"}));
}

TEST_F(DeviceHandlersTest, CommandAndDummyChangeNothing) {
  ASSERT_FALSE(utils::SetDeviceStatus("approved"));
  Command().Handle(Data(R"({"uuid":"u","script":"rm -rf /","action":"run","timestamp":1})"));
  Command().Handle(Data(R"({"timestamp":"x"})"));
  // The same payload would make DeviceStatus store "removed" and quit.
  Dummy().Handle(Data(R"({"status":"console-removed"})"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
}

}  // namespace
}  // namespace q9::handler
