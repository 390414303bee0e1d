// A provisioned data folder, the development management server on loopback and the real agent
// binary as a child process; local accounts come from a throw-away copy, never from this machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent_process.h"
#include "dev_server.h"
#include "server_crypto.h"

namespace q9::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

inline int FreePort() {
  // The development server picks a free port for itself; a second one closed at once is free.
  tools::DevServerOptions o;
  o.cert_dir = TempDir("q9port");
  o.verbose = false;
  auto s = tools::DevServer::Start(o);
  int port = s.ok() ? (*s)->port() : 1;
  if (s.ok()) (*s)->Stop();
  fs::remove_all(o.cert_dir);
  return port;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir("q9it");
    data_ = fs::path(root_) / "Velistra" / "Q9IdentityAgent";
    tools::DevServerOptions options;
    options.cert_dir = root_ + "/certs";
    options.record_file = root_ + "/received.jsonl";
    options.verbose = false;
    auto server = tools::DevServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    recorder_out_ = root_ + "/installer-args";
    std::ofstream(root_ + "/recorder.sh") << "#!/bin/sh\necho \"$@\" > " << recorder_out_ << ".tmp && mv "
                                          << recorder_out_ << ".tmp " << recorder_out_ << "\n";
    fs::permissions(root_ + "/recorder.sh", fs::perms::owner_all);
    installer_ = root_ + "/recorder.sh";
  }
  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
    // Also after a failure: the folder holds a data folder with its keys.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Provisions the data folder for the development server and tells the server about it.
  void Provision(const std::string& status, const std::string& server_status = "staged") {
    std::string state = root_ + "/server-state.json";
    pid_t pid = Spawn({Q9_PROVISION_BINARY, "--root", root_, "--server-state", state, "--tenant", "it-tenant",
                       "--domain", "localhost:" + std::to_string(server_->port()), "--status", status,
                       "--server-status", server_status, "--cert-store", root_ + "/certstore", "--force"},
                      Env());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitChild(pid, 120s), 0) << "q9-provision failed";
    auto record = tools::LoadDeviceRecord(state);
    ASSERT_TRUE(record.ok()) << record.error().message();
    server_->SetDevice(*record);
    WriteAccounts();
    WriteKey("linux_accounts_root", root_ + "/accounts");
    WriteKey("linux_loginctl", "");
  }
  // The throw-away account database: the agent's service account and two people, alice (in
  // "users") and bob (in "sudo"), both enabled with a password.
  void WriteAccounts() {
    fs::path etc = fs::path(root_) / "accounts" / "etc";
    fs::create_directories(etc);
    fs::create_directories(fs::path(root_) / "accounts" / "home");
    const std::string hash = "$6$salt$0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./0123456789abcd";
    std::ofstream(etc / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                  << "velsq9iaaccount:x:990:990:Q9 Identity Agent:/nonexistent:/usr/sbin/nologin\n"
                                  << "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                                  << "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n";
    std::ofstream(etc / "group") << "root:x:0:\nsudo:x:27:bob\nusers:x:100:alice\nvelsq9iaaccount:x:990:\n"
                                 << "alice:x:1000:\nbob:x:1001:\n";
    std::ofstream(etc / "shadow") << "root:*:19000:0:99999:7:::\nvelsq9iaaccount:!:19000:0:99999:7:::\n"
                                  << "alice:" << hash << ":19000:0:99999:7:::\n"
                                  << "bob:" << hash << ":19000:0:99999:7:::\n";
    std::ofstream(etc / "gshadow")
        << "root:*::\nsudo:*::bob\nusers:*::alice\nvelsq9iaaccount:!::\nalice:!::\nbob:!::\n";
    std::ofstream(etc / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
    fs::permissions(etc / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(etc / "gshadow", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string AccountsFile(const std::string& name) const { return ReadText(fs::path(root_) / "accounts/etc" / name); }

  void WriteKey(const std::string& key, const std::string& value) {
    std::ofstream(data_ / key, std::ios::trunc) << value;
  }

  std::map<std::string, std::string> Env() const {
    return {{"Q9_PROGRAMDATA", root_},
            {"SSL_CERT_FILE", server_->ca_file()},
            {"SSL_CERT_DIR", root_ + "/no-such-dir"},
            {"Q9_INSTALLER_PROGRAM", installer_},
            // Empty: the installed publisher key, which this machine does not have.
            {"Q9_PUBLISHER_KEY", publisher_key_},
            // Run from a systemd unit, the agent would start its installer through systemd-run.
            {"INVOCATION_ID", ""},
            {"Q9_PIPE_PATH", root_ + "/pipe"},
            {"Q9_REGISTRY_ROOT", root_ + "/registry"},
            {"Q9_CERT_STORE_DIR", root_ + "/certstore"},
            {"https_proxy", ""},
            {"HTTPS_PROXY", ""},
            {"http_proxy", ""},
            {"HTTP_PROXY", ""},
            {"no_proxy", ""},
            {"NO_PROXY", ""}};
  }
  void StartAgent(std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    agent_ = std::make_unique<AgentProcess>(Q9_AGENT_BINARY, env);
    ASSERT_TRUE(agent_->Start());
  }
  void StopAgent() {
    ASSERT_TRUE(agent_);
    EXPECT_EQ(agent_->Stop(), 0) << "the agent did not stop in time";
    agent_.reset();
  }

  std::string Log() const { return ReadText(data_ / "log" / "service.log"); }
  int LogCount(const std::string& text) const {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int CountReceived(const std::string& channel) const {
    int n = 0;
    for (const auto& m : server_->Received()) n += m.channel == channel ? 1 : 0;
    return n;
  }
  bool WaitForReceived(const std::string& channel, int count, std::chrono::milliseconds timeout = 60s) {
    return server_->WaitUntil([&](const tools::DevServer&) { return CountReceived(channel) >= count; }, timeout);
  }
  std::string Status() const { return ReadText(data_ / "device_status"); }
  // The status file holding `word`; the agent logs a new status just before it writes it.
  bool WaitForStatus(const std::string& word, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Status() != word) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Brings a provisioned device to a connected, routed agent with the given server status.
  void EnrolAs(const std::string& server_status) {
    Provision("init", server_status);
    StartAgent();
    ASSERT_TRUE(WaitForReceived("deviceStatus", 1)) << Log();
    ASSERT_TRUE(WaitForLog("SetDeviceStatus " + std::string(server_status == "updated" ? "approved" : server_status)));
    // The routes of the status are installed right after it was stored; pushes wait for them.
    std::this_thread::sleep_for(1s);
  }

  std::string root_;
  fs::path data_;
  std::string recorder_out_;
  std::string installer_;      // the agent's installer program: the recorder unless a test says otherwise
  std::string publisher_key_;  // the publisher key file the agent trusts, when a test makes one
  std::unique_ptr<tools::DevServer> server_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace q9::testing
