// The administrator's commands of the agent's program beside a running agent: status, users,
// a log level changed without a restart, and the diagnostics archive, which holds no secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "agent_fixture.h"
#include "user_record.h"

namespace q9::testing {
namespace {

// Runs the agent's own binary as a short-lived command next to an agent process that is already
// up, and checks exit status, printed text and files left behind. The fixture's helper starts the
// command with the test's environment, so it works on the same data folder as the agent, and
// captures its output through a file under the test root. The single scenario is ordered: users
// are set before the agent starts, the link and the stored user are awaited before anything is
// compared, and the agent is stopped last to see the other exit status.
class OperatorCommandsTest : public AgentTest {
 protected:
  // Runs `velsq9ia-service <args>` as the administrator would; its exit status and output.
  int Command(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {Q9_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string file = root_ + "/command.txt";
    pid_t pid = Spawn(argv, Env(), file);
    // When the process can't be started, `*output` keeps its earlier content, so callers should
    // check the status before trusting the text.
    if (pid <= 0) return -1;
    int status = WaitChild(pid, 60s);
    *output = ReadText(file);
    return status;
  }
  nlohmann::json StatusJson() {
    std::string out;
    Command({"status", "--json"}, &out);
    // The exit status is dropped and parsing doesn't throw: empty or broken output gives a
    // discarded value, for which `is_object()` is false. That lets the polling loop call this
    // before the agent is ready.
    return nlohmann::json::parse(out, nullptr, false);
  }
};

TEST_F(OperatorCommandsTest, StatusUsersLogLevelAndCollectBesideARunningAgent) {
  Provision("init", "updated");
  server_->SetUsers(nlohmann::ordered_json::array({Record("alice", "Active")}));
  StartAgent();
  ASSERT_TRUE(WaitForStatus("approved", 60s)) << Log();
  // The first synchronisation stores alice; the agent publishes it with its link.
  nlohmann::json status;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // `is_object()` has to come first, since indexing a discarded value by key would throw. A key
  // that isn't there yet reads as null, which equals neither 1 nor true, so the loop goes on.
  do {
    std::this_thread::sleep_for(200ms);
    status = StatusJson();
  } while (!(status.is_object() && status["stored_users"] == 1 && status["link"]["up"] == true) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(status.is_object()) << Log();
  EXPECT_EQ(status["agent"]["state"], "running") << status.dump(2);
  EXPECT_EQ(status["agent"]["pid"], agent_->pid());
  EXPECT_EQ(status["device_status"], "approved");
  EXPECT_EQ(status["tenant"], "it-tenant");
  EXPECT_EQ(status["link"]["up"], true) << status.dump(2);
  EXPECT_EQ(status["stored_users"], 1) << status.dump(2);
  EXPECT_EQ(status["last_sync"]["ok"], true);
  EXPECT_EQ(status["pipe"], root_ + "/pipe");

  std::string out;
  EXPECT_EQ(Command({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("Agent:            running (process " + std::to_string(agent_->pid())), std::string::npos) << out;
  EXPECT_NE(out.find("Link to server:   up since "), std::string::npos) << out;
  EXPECT_NE(out.find("Device status:    approved"), std::string::npos) << out;

  // The stored users, and nothing secret about them.
  const nlohmann::ordered_json alice = Record("alice", "Active");
  EXPECT_EQ(Command({"users", "--json"}, &out), 0) << out;
  nlohmann::json users = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(users.is_array() && users.size() == 1) << out;
  EXPECT_EQ(users[0]["name"], "alice");
  EXPECT_EQ(users[0]["id"], "u-alice");
  EXPECT_EQ(users[0]["enabled"], true);
  EXPECT_EQ(users[0]["privilege"], "general");
  EXPECT_EQ(Command({"users"}, &out), 0) << out;
  // `Record` works from a fixed salt and password, so the record built here carries the same
  // verifier and salt the server handed out. With a random salt these searches could never match
  // and would prove nothing.
  for (const std::string& secret : {alice["srpVerifier"].get<std::string>(), alice["srpSalt"].get<std::string>()}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "users shows a verifier or salt";
    EXPECT_EQ(ReadText(data_ / "agent_state").find(secret), std::string::npos) << "the state file holds it";
  }

  // A level changed by the command reaches the running agent without a restart.
  EXPECT_EQ(Command({"log-level", "lib_ipc", "debug"}, &out), 0) << out;
  // The level's name is stored as a number, debug as 5. This shows only that the command wrote the
  // file; the log line awaited next shows that the agent took it up.
  EXPECT_EQ(ReadText(data_ / "component.debug"), "lib_ipc=5\n");
  EXPECT_TRUE(WaitForLog("component.debug changed: log levels applied", 10s)) << Log();

  // The diagnostics archive: the logs and the plain settings, never a key, secret or store.
  const std::string archive = root_ + "/diagnostics.tar.gz";
  ASSERT_EQ(Command({"collect", archive}, &out), 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600U) << "the archive is the administrator's alone";
  const std::string unpacked = root_ + "/unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(WaitChild(Spawn({"tar", "-xzf", archive, "-C", unpacked}, {}), 30s), 0);
  std::set<std::string> names;
  std::string everything;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
    if (!entry.is_regular_file()) continue;
    names.insert(fs::relative(entry.path(), unpacked).string());
    // All contents are joined into one string, so a single search covers every unpacked file.
    everything += ReadText(entry.path());
  }
  for (const char* expected : {"log/service.log", "configuration.txt", "status.txt", "status.json", "versions.txt"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }
  EXPECT_NE(everything.find("tenant=it-tenant"), std::string::npos);
  for (const std::string& name : names) {
    EXPECT_EQ(name.find(".db"), std::string::npos) << name;
    // Names are relative to the unpacked folder, so this compares with a file at its top; the
    // content search below finds the key under any name.
    EXPECT_NE(name, "private.key");
    EXPECT_NE(name, "k2");
  }
  for (const char* key_file : {"private.key", "k2"}) {
    std::string secret = ReadText(data_ / key_file);
    // At least 16 bytes are needed for the prefix search to mean something: an empty string is
    // found in any text.
    ASSERT_GE(secret.size(), 16U) << key_file;
    EXPECT_EQ(everything.find(secret), std::string::npos) << key_file << " is in the archive";
    // The prefix also catches a copy that was cut short, which the search for the whole key would
    // miss.
    EXPECT_EQ(everything.find(secret.substr(0, 16)), std::string::npos) << key_file << " is in the archive";
  }
  EXPECT_EQ(everything.find(alice["srpVerifier"].get<std::string>()), std::string::npos);

  StopAgent();
  // Status 3 tells a stopped agent from the 0 of a running one, and the report is still printed.
  EXPECT_EQ(Command({"status"}, &out), 3) << out;
  EXPECT_NE(out.find("Agent:            not running"), std::string::npos) << out;
}

}  // namespace
}  // namespace q9::testing
