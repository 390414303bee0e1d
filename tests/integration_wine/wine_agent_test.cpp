// The Windows agent under Wine against the development server on Linux loopback: enrolment,
// approval, the reports with the facts WMI gives, reconnection, removal, a sign-in over the
// named pipe by the Windows sign-in client, and a clean stop. The programs are the Windows build's
// (Q9_WINDOWS_BUILD), run by `wine` in the prefix WINEPREFIX names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/json_codec.h"
#include "dev_server.h"
#include "server_crypto.h"
#include "user_record.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The Windows form of a Linux path: Wine's drive Z: is the Linux root.
std::string WinPath(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// What a package named "velsq9ia-service-<major>.<minor>.<hotfix>-<build>.msi" installs: its
// build number and the product version Windows Installer lists ("<major>.<minor>.<build>").
struct PackageVersion {
  std::string build;
  std::string product;
};
PackageVersion VersionOfPackage(const std::string& path) {
  static const std::regex kName(R"(velsq9ia-service-(\d+)\.(\d+)\.\d+-0*(\d+)\.msi)");
  std::smatch m;
  std::string name = fs::path(path).filename().string();
  if (!std::regex_match(name, m, kName)) return {};
  return {m[3].str(), m[1].str() + "." + m[2].str() + "." + m[3].str()};
}

// `wine <program> <args>` with the environment changed by `env` and its output in `output`.
pid_t SpawnWine(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& output) {
  std::vector<std::string> argv = {"wine", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, env, output);
}

class WineAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("Q9_WINDOWS_BUILD");
    ASSERT_TRUE(build != nullptr && std::getenv("WINEPREFIX") != nullptr)
        << "run by scripts/windows-test, which sets Q9_WINDOWS_BUILD and WINEPREFIX";
    build_ = build;
    std::string pattern = (fs::temp_directory_path() / "q9wine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = fs::path(root_) / "Velistra" / "Q9IdentityAgent";
    tools::DevServerOptions options;
    options.cert_dir = root_ + "/certs";
    options.verbose = false;
    auto server = tools::DevServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    std::random_device seed;
    pipe_ = "\\\\.\\pipe\\q9-wine-it-" + std::to_string(seed());
  }
  void TearDown() override {
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      WaitChild(agent_, 10s);
    }
    if (!own_prefix_.empty()) {
      pid_t pid = Spawn({"wineserver", "-k"}, {{"WINEPREFIX", own_prefix_}}, root_ + "/wineserver-k.txt");
      if (pid > 0) WaitChild(pid, 30s);
    }
    if (server_) server_->Stop();
    if (!HasFailure()) fs::remove_all(root_);
  }

  std::string Program(const std::string& relative) const { return build_ + "/" + relative; }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"Q9_PROGRAMDATA", WinPath(root_)},
                                              {"SSL_CERT_FILE", WinPath(server_->ca_file())},
                                              {"Q9_PIPE_PATH", pipe_},
                                              {"https_proxy", ""},
                                              {"HTTPS_PROXY", ""},
                                              {"http_proxy", ""},
                                              {"HTTP_PROXY", ""}};
    if (!own_prefix_.empty()) env["WINEPREFIX"] = own_prefix_;
    if (!publisher_key_.empty()) env["Q9_PUBLISHER_KEY"] = WinPath(publisher_key_);
    return env;
  }

  // A Wine prefix of this test's own, for what changes the machine (an installed product, a
  // service): made by wineboot (about 15 s) and ended with its server in TearDown.
  void UseOwnPrefix() {
    own_prefix_ = root_ + "/prefix";
    std::string out;
    ASSERT_EQ(RunWine({"wineboot", "--init"}, &out, 180s), 0) << out;
    pid_t pid = Spawn({"wineserver", "-w"}, {{"WINEPREFIX", own_prefix_}}, root_ + "/wineserver-w.txt");
    ASSERT_EQ(WaitChild(pid, 180s), 0) << "the new prefix is set up";
    // A crashing program must end, not wait in the debugger.
    RunWine({"reg", "delete", R"(HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug)", "/v", "Debugger", "/f"},
            &out);
  }
  // `wine <args>` to its end; its exit status, its output in `*output`. A run that failed without
  // a byte of output is started once more: now and then Wine ends at once before the program ran
  // (as cmake/wine-run knows; a `reg query` answered nothing this way once).
  int RunWine(const std::vector<std::string>& args, std::string* output, std::chrono::milliseconds timeout = 120s) {
    std::string file = root_ + "/wine-run.txt";
    int status = -1;
    // An installer prints nothing when it fails: its status always stands, never retried.
    const bool installer = args.front().find("msiexec") != std::string::npos;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto started = Clock::now();
      pid_t pid = SpawnWine(args.front(), {args.begin() + 1, args.end()}, Env(), file);
      if (pid <= 0) return -1;
      status = WaitChild(pid, timeout);
      if (status < 0) {
        ::kill(pid, SIGKILL);
        WaitChild(pid, 10s);
      }
      *output = ReadText(file);
      // Wine's own failure to start (cmake/wine-run): a failure status at once, before the
      // program printed a byte. Anything else is the program's answer.
      const bool wine_did_not_start = status > 0 && output->empty() && Clock::now() - started < 2s;
      if (installer || !wine_did_not_start || attempt == 1) break;
      std::cout << "RunWine: Wine ended with status " << status << " before " << args.front()
                << " printed anything; starting it once more\n";
    }
    return status;
  }
  // The versions of the agent's package that Windows Installer lists as installed.
  std::vector<std::string> InstalledAgentVersions() {
    std::string out;
    RunWine({"reg", "query", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)", "/s"}, &out);
    std::vector<std::string> versions;
    bool ours = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("HKEY_", 0) == 0) ours = false;
      if (line.find("DisplayName") != std::string::npos && line.find("Q9 Identity Agent") != std::string::npos) {
        ours = true;
      }
      size_t at = line.find("DisplayVersion    REG_SZ    ");
      if (ours && at != std::string::npos) {
        std::string version = line.substr(at + 28);
        while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
        versions.push_back(version);
      }
    }
    return versions;
  }

  // Provisions the data folder with the Windows provisioning tool (so that the device signature
  // is the one the agent collects under Wine) and hands the record to the server.
  void Provision(const std::string& status, const std::string& server_status,
                 const nlohmann::ordered_json& users = nlohmann::ordered_json::array()) {
    std::string state = root_ + "/server-state.json";
    std::string out = root_ + "/provision.txt";
    pid_t pid = SpawnWine(Program("tests/wine_agent/q9-provision-wine.exe"),
                          {"--root", WinPath(root_), "--server-state", WinPath(state), "--tenant", "it-tenant",
                           "--domain", "localhost:" + std::to_string(server_->port()), "--status", status,
                           "--server-status", server_status, "--force"},
                          Env(), out);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitChild(pid, 120s), 0) << ReadText(out);
    std::string printed = ReadText(out);
    size_t at = printed.find("random key sha256 ");
    ASSERT_NE(at, std::string::npos) << printed;
    random_key_sha256_ = printed.substr(at + 18, 64);
    auto record = tools::LoadDeviceRecord(state);
    ASSERT_TRUE(record.ok()) << record.error().message();
    record->users = users;
    server_->SetDevice(*record);
  }

  void StartAgent() {
    agent_started_ = Clock::now();
    agent_started_wall_ = std::chrono::system_clock::now();
    log_size_at_start_ = Log().size();
    agent_ = SpawnWine(Program("tests/wine_agent/velsq9ia-service-wine.exe"), {"--console"}, Env(), ConsolePath());
    ASSERT_GT(agent_, 0);
  }
  // Ctrl-C, as a person stops the agent in its console: Wine turns SIGINT into the console's
  // control event. The exit status, -1 when it did not end in time.
  //
  // Wine's process now and then dies of SIGSEGV while it ends itself after the agent's stop (once
  // in about fifteen runs here, after the stop banner): Windows ends a process in the kernel, Wine
  // partly from inside the process while its other threads still run. Such an end counts as 0 when
  // the agent had completed its stop (the banner written, no worker left behind) and is reported;
  // a fault of the agent's own code while it runs reaches Wine as an exception and ends the process
  // with an exit status, not a signal.
  int StopAgent(std::chrono::milliseconds* took = nullptr) {
    if (agent_ <= 0) return 0;
    auto asked = Clock::now();
    ::kill(agent_, SIGINT);
    int signal = 0;
    int status = WaitChild(agent_, 20s, &signal);
    if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    if (status < 0) {
      ::kill(agent_, SIGKILL);
      WaitChild(agent_, 10s);
    }
    agent_ = -1;
    if (status < 0) return status;
    if (!StopCompleted()) {
      std::cout << "the agent's stop did not complete (status " << status << ", signal " << signal << ")\n";
      return status != 0 ? status : kIncompleteStop;
    }
    if (signal == SIGSEGV) {
      std::cout << "Wine's process died of SIGSEGV after the agent's complete stop; its console:\n"
                << ReadText(ConsolePath()) << "\n";
      return 0;
    }
    return status;
  }
  // The status StopAgent gives a run that ended with status 0 without completing its stop.
  static constexpr int kIncompleteStop = 254;
  // Whether this run of the agent (not an earlier one: the log is appended to) completed its stop:
  // its part of the log has the stop banner and no worker left behind, and the last steps after
  // the banner ran: the clean stop is recorded in the agent's state, by a run started after this
  // run's start.
  bool StopCompleted() const {
    const std::string log = Log();
    const std::string run = log.substr(std::min(log_size_at_start_, log.size()));
    if (run.find("====== Stop service") == std::string::npos ||
        run.find("stopping service timeout") != std::string::npos) {
      return false;
    }
    auto state = nlohmann::json::parse(ReadText(data_ / "agent_state"), nullptr, false);
    if (!state.is_object()) return false;
    const auto started_at =
        std::chrono::duration_cast<std::chrono::seconds>(agent_started_wall_.time_since_epoch()).count();
    return state.value("stopped", false) && state.value("started", int64_t{0}) >= started_at - 1;
  }

  std::string Log() const { return ReadText(data_ / "log" / "service.log"); }
  // Where the agent's process and Wine print on the console (Wine's own report of a crash).
  std::string ConsolePath() const { return root_ + "/agent-console.txt"; }
  // What a failed stop shows: the console, then the agent's log.
  std::string StopReport() const { return "console:\n" + ReadText(ConsolePath()) + "\nservice.log:\n" + Log(); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 90s) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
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
  bool WaitForReceived(const std::string& channel, int count, std::chrono::milliseconds timeout = 90s) {
    return server_->WaitUntil([&](const tools::DevServer&) { return CountReceived(channel) >= count; }, timeout);
  }
  nlohmann::json LastReceived(const std::string& channel) const {
    nlohmann::json last;
    for (const auto& m : server_->Received()) {
      if (m.channel == channel) last = nlohmann::json::parse(m.data, nullptr, false);
    }
    return last;
  }
  std::string Status() const { return ReadText(data_ / "device_status"); }
  // The status word is logged before it is written: wait for the file.
  bool WaitForStatus(const std::string& word, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = Clock::now() + timeout;
    while (Status() != word) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  int LogCount(const std::string& text) const {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitForLogCount(const std::string& text, int count, std::chrono::milliseconds timeout = 60s) const {
    auto deadline = Clock::now() + timeout;
    while (LogCount(text) < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The resident memory of the agent's process (Wine runs it as one Linux process), in KiB.
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(agent_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::string build_;
  std::string root_;
  fs::path data_;
  std::string pipe_;
  std::string own_prefix_;
  std::string publisher_key_;  // the publisher key file the console agent trusts, when a test names one
  std::string random_key_sha256_;
  std::unique_ptr<tools::DevServer> server_;
  pid_t agent_ = -1;
  Clock::time_point agent_started_;
  std::chrono::system_clock::time_point agent_started_wall_;
  size_t log_size_at_start_ = 0;
};

// The first start after installation reports the machine once; a stop turns "reboot_needed"
// into "init", and the next start enrols.
TEST_F(WineAgentTest, ReportsTheFactsOfWmiThenEnrolsAndStopsCleanly) {
  Provision("newly_installed", "staged");
  StartAgent();
  ASSERT_TRUE(WaitForReceived("systemInfo", 1)) << Log();
  ASSERT_TRUE(WaitForReceived("systemStatus", 1)) << Log();
  nlohmann::json info = LastReceived("systemInfo");
  nlohmann::json status = LastReceived("systemStatus");
  ASSERT_TRUE(info.is_object()) << info;
  ASSERT_TRUE(status.is_object()) << status;
  // What Wine's WMI reports: a firmware UUID, processors, memory, the system and the C: drive.
  std::string dump = info.dump();
  EXPECT_EQ(info.value("platform", ""), "Windows") << dump;
  EXPECT_EQ(info.value("arch", ""), "amd64") << dump;
  EXPECT_EQ(info.value("uuid", "").size(), 36U) << dump;
  EXPECT_GT(info.value("cpuLogicalCores", 0), 0) << dump;
  EXPECT_GT(info.value("cpuPhysicalCores", 0), 0) << dump;
  EXPECT_GT(info.value("memory", int64_t{0}), int64_t{1} << 28) << dump;
  EXPECT_NE(info.value("os", "").find("Windows"), std::string::npos) << dump;
  EXPECT_FALSE(info.value("hostname", "").empty()) << dump;
  EXPECT_GT(status.value("storageTotal", int64_t{0}), 0) << status.dump();
  EXPECT_GT(status.value("uptime", int64_t{0}), 0) << status.dump();
  std::cout << "systemInfo under Wine: " << dump << "\nsystemStatus under Wine: " << status.dump() << "\n";

  std::chrono::milliseconds took{};
  EXPECT_EQ(StopAgent(&took), 0) << "the agent did not stop in time\n" << StopReport();
  EXPECT_LT(took, 8s) << "the stop is bounded by 5 s (and Wine's exit)";
  EXPECT_NE(Log().find("====== Stop service: "), std::string::npos) << Log();
  EXPECT_EQ(Status(), "init") << "the stop turns reboot_needed into init";

  StartAgent();
  ASSERT_TRUE(WaitForReceived("deviceStatus", 1)) << Log();
  EXPECT_GE(CountReceived("deviceMetaKey"), 1) << "the master key is asked for while none is held";
  EXPECT_TRUE(WaitForStatus("staged", 90s)) << Status() << "\n" << Log();
  EXPECT_EQ(CountReceived("user"), 0) << "a staged device asks for no users";
  EXPECT_EQ(StopAgent(), 0) << StopReport();
}

TEST_F(WineAgentTest, TheWindowsSignInClientGetsTheRandomKeyOverTheNamedPipe) {
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  users.push_back(Record("alice", "Active"));
  Provision("init", "updated", users);
  StartAgent();
  ASSERT_TRUE(WaitForLog("create ipc server")) << Log();
  auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - agent_started_);
  std::cout << "from start to the pipe ready under Wine: " << ready.count() << " ms\n";
  // The sign-in asks the server about the user: the link must be up and the device approved.
  ASSERT_TRUE(WaitForLog("SetDeviceStatus approved")) << Log();
  std::this_thread::sleep_for(1s);  // the routes of "approved" are installed

  std::string out = root_ + "/signin.txt";
  auto env = Env();
  env["Q9_SIGNIN_PASSWORD"] = kPassword;
  pid_t client = SpawnWine(Program("tools/signin_client/signin_client.exe"),
                           {"--pipe", pipe_, "--trust-own-user", "--timeout", "60", "login", "alice", "get_random_key",
                            R"({"username":"alice"})"},
                           env, out);
  ASSERT_GT(client, 0);
  EXPECT_EQ(WaitChild(client, 120s), 0) << ReadText(out) << "\n" << Log();
  std::string key;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object() && answer["data"].contains("key")) {
      key = answer["data"]["key"].get<std::string>();
    }
  }
  ASSERT_FALSE(key.empty()) << ReadText(out);
  auto key_bytes = json::Base64Decode(key);
  ASSERT_TRUE(key_bytes.ok());
  EXPECT_EQ(tools::Sha256Hex(*key_bytes), random_key_sha256_) << "the provisioned random key";
  EXPECT_EQ(Log().find(key), std::string::npos) << "the random key is logged";

  // The administrator's status command of the Windows program sees the running agent.
  std::string status_text;
  EXPECT_EQ(RunWine({Program("tests/wine_agent/velsq9ia-service-wine.exe"), "status", "--json"}, &status_text), 0)
      << status_text;
  auto status = nlohmann::json::parse(status_text, nullptr, false);
  ASSERT_TRUE(status.is_object()) << status_text;
  EXPECT_EQ(status["agent"]["state"], "running") << status_text;
  EXPECT_EQ(status["link"]["up"], true) << status_text;
  EXPECT_EQ(status["stored_users"], 1) << status_text;
  EXPECT_EQ(status["pipe"], pipe_) << status_text;
  EXPECT_EQ(StopAgent(), 0) << StopReport();
  EXPECT_EQ(RunWine({Program("tests/wine_agent/velsq9ia-service-wine.exe"), "status"}, &status_text), 3)
      << "a stopped agent is not running:\n"
      << status_text;

  // The diagnostics archive the Windows program writes is one the system's own tar reads.
  const std::string archive = root_ + "/diagnostics.tar.gz";
  std::string collected;
  EXPECT_EQ(RunWine({Program("tests/wine_agent/velsq9ia-service-wine.exe"), "collect", WinPath(archive)}, &collected),
            0)
      << collected;
  std::string listing;
  if (FILE* tar = ::popen(("/bin/tar -tzf '" + archive + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, tar)) > 0;) listing.append(buffer, n);
    EXPECT_EQ(::pclose(tar), 0) << listing;
  }
  for (const char* part : {"./log/", "./configuration.txt", "./status.json", "./versions.txt"}) {
    EXPECT_NE(listing.find(part), std::string::npos) << part << " in:\n" << listing;
  }
}

// A dropped link is dialled again at once, refused attempts back off, and the server's removal
// (error code 3) ends the reconnecting for good.
TEST_F(WineAgentTest, ADroppedLinkComesBackRefusalsBackOffAndRemovalEndsIt) {
  Provision("init", "staged");
  StartAgent();
  ASSERT_TRUE(WaitForLog("SetDeviceStatus staged")) << Log();
  std::this_thread::sleep_for(1s);
  std::cout << "idle agent under Wine: " << ResidentKiB() << " KiB resident\n";

  int accepted = server_->Accepted();
  server_->DropAll();
  ASSERT_TRUE(server_->WaitUntil([&](const tools::DevServer& s) { return s.Accepted() == accepted + 1; }, 15s))
      << Log();
  ASSERT_TRUE(WaitForLog("SetDeviceStatus staged")) << Log();

  server_->SetRefuseStatus(503);
  server_->DropAll();
  ASSERT_TRUE(WaitForLogCount("create connection failed", 2, 30s)) << Log();
  EXPECT_TRUE(WaitForLog("sleep 1s\"", 10s)) << Log();
  EXPECT_TRUE(WaitForLog("sleep 3s\"", 10s)) << Log();
  server_->SetRefuseStatus(0);
  ASSERT_TRUE(WaitForLogCount("SetDeviceStatus staged", 3, 30s)) << Log();
  std::this_thread::sleep_for(1s);

  accepted = server_->Accepted();
  server_->Push("error", R"({"code":3,"message":"removed","timestamp":1})");
  ASSERT_TRUE(WaitForLog("deviceStatus go into removed, break")) << Log();
  EXPECT_TRUE(WaitForStatus("removed")) << Status();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server_->Accepted(), accepted) << "a removed device does not connect again";
  EXPECT_EQ(StopAgent(), 0) << StopReport();
}

// The Windows Installer package: installed by msiexec it registers the service with a quoted
// program path, puts the publisher's keys beside the program and starts the service; offered by
// the server as an upgrade, a package without the publisher's signature or with a wrong digest
// starts nothing, and the signed one is installed by msiexec over the older version.
TEST_F(WineAgentTest, AnUpgradeOfferIsInstalledByWindowsInstallerOverTheOlderPackage) {
  const char* from = std::getenv("Q9_UPGRADE_FROM_MSI");
  const char* to = std::getenv("Q9_UPGRADE_TO_MSI");
  const char* publisher = std::getenv("Q9_UPGRADE_PUBLISHER_KEY");
  const char* older_build = std::getenv("Q9_UPGRADE_OLDER_MSI");
  ASSERT_TRUE(from != nullptr && to != nullptr && publisher != nullptr && older_build != nullptr)
      << "scripts/windows-test builds and signs the three packages and names them and the publisher's key";
  // The agent in the console is the build's, not the installed one: it is told where the key is.
  publisher_key_ = publisher;
  const PackageVersion older = VersionOfPackage(from);
  const PackageVersion newer = VersionOfPackage(to);
  ASSERT_FALSE(older.build.empty() || newer.build.empty()) << from << " " << to;
  UseOwnPrefix();
  std::string out;
  ASSERT_EQ(RunWine({"msiexec", "/i", WinPath(from), "/qn"}, &out), 0) << out;
  const fs::path program =
      fs::path(own_prefix_) / "drive_c/Program Files/Velistra/Q9IdentityAgent/velsq9ia-service.exe";
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(ReadText(program.parent_path() / "publisher.pem"), ReadText(publisher_key_));
  // The folder above the data folder is the package's (its access list is for a real Windows:
  // Wine keeps none).
  const fs::path program_data = fs::path(own_prefix_) / "drive_c/ProgramData/Velistra";
  EXPECT_TRUE(fs::is_directory(program_data));
  EXPECT_EQ(InstalledAgentVersions(), std::vector<std::string>{older.product});
  const std::string service_key = R"(HKLM\System\CurrentControlSet\Services\velsq9ia-service)";
  int queried = RunWine({"reg", "query", service_key, "/v", "ImagePath"}, &out);
  EXPECT_NE(out.find(R"("C:\Program Files\Velistra\Q9IdentityAgent\velsq9ia-service.exe")"), std::string::npos)
      << "the service's program path is quoted (reg's status " << queried << "):\n"
      << out;
  RunWine({"reg", "query", service_key, "/v", "ObjectName"}, &out);
  EXPECT_NE(out.find("LocalSystem"), std::string::npos) << out;
  RunWine({"sc", "query", "velsq9ia-service"}, &out);
  EXPECT_NE(out.find("RUNNING"), std::string::npos) << "the installed service was started:\n" << out;

  Provision("init", "staged");
  StartAgent();
  ASSERT_TRUE(WaitForStatus("staged", 90s)) << Log();
  std::this_thread::sleep_for(1s);  // the routes of "staged" are installed
  const std::string package = ReadText(to);
  const std::string signature = ReadText(std::string(to) + ".sig");
  ASSERT_FALSE(package.empty()) << to;
  ASSERT_EQ(signature.size(), 64U) << to << ".sig";
  const std::string offer = R"({"major":"1","minor":"0","hotfix":"0","build_number":")" + newer.build + R"(","url":")";
  std::string unsigned_url = server_->ServeFile("unsigned-" + newer.build + ".msi", package);
  server_->Push("deviceUpgrade", offer + unsigned_url + R"(","checksum":")" + tools::Md5Hex(package) + R"("})");
  ASSERT_TRUE(WaitForLog("no package signature")) << Log();
  server_->ServeFile("agent-" + newer.build + ".msi.sig", signature);
  std::string url = server_->ServeFile("agent-" + newer.build + ".msi", package);
  server_->Push("deviceUpgrade", offer + url + R"(","checksum":"00000000000000000000000000000000"})");
  ASSERT_TRUE(WaitForLog("file checksum not match for")) << Log();
  // Upgrades only move forward. An older build, validly signed by the publisher: offered as what
  // it is, it is refused before anything is fetched; offered as the newer build, the version the
  // package itself holds is read after its signature check and refuses it.
  const std::string older_package = ReadText(older_build);
  const PackageVersion old_version = VersionOfPackage(older_build);
  ASSERT_FALSE(older_package.empty() || old_version.build.empty()) << older_build;
  server_->ServeFile("older-" + newer.build + ".msi.sig", ReadText(std::string(older_build) + ".sig"));
  std::string older_url = server_->ServeFile("older-" + newer.build + ".msi", older_package);
  const std::string older_digest = R"(","checksum":")" + tools::Md5Hex(older_package) + R"("})";
  server_->Push("deviceUpgrade", R"({"major":"1","minor":"0","hotfix":"0","build_number":")" + old_version.build +
                                     R"(","url":")" + older_url + older_digest);
  ASSERT_TRUE(WaitForLog("not newer than this agent's")) << Log();
  server_->Push("deviceUpgrade", offer + older_url + older_digest);
  ASSERT_TRUE(WaitForLog("refused: it holds version")) << Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Log().find("RunInstaller '"), std::string::npos)
      << "an unsigned package, a wrong digest or an older package starts no installer";
  EXPECT_TRUE(fs::is_empty(data_ / "installers")) << "a refused package is deleted at once";
  EXPECT_EQ(InstalledAgentVersions(), std::vector<std::string>{older.product});

  server_->Push("deviceUpgrade", offer + url + R"(","checksum":")" + tools::Md5Hex(package) + R"("})");
  ASSERT_TRUE(WaitForLog("RunInstaller '")) << Log();
  // The agent waits for msiexec after it logged the start: wait for the newer product to replace
  // the older.
  auto deadline = Clock::now() + 120s;
  std::vector<std::string> versions = InstalledAgentVersions();
  while (versions != std::vector<std::string>{newer.product} && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    versions = InstalledAgentVersions();
  }
  EXPECT_EQ(versions, std::vector<std::string>{newer.product}) << "the older version is replaced, not kept beside";
  const fs::path installer_log = data_ / "log" / "installer.log";
  EXPECT_TRUE(fs::exists(installer_log) && fs::file_size(installer_log) > 0)
      << "the installer's verbose log lies beside the agent's";
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::is_directory(program_data));
  RunWine({"reg", "query", service_key, "/v", "ImagePath"}, &out);
  EXPECT_NE(out.find(R"("C:\Program Files\Velistra\Q9IdentityAgent\velsq9ia-service.exe")"), std::string::npos) << out;
  EXPECT_EQ(StopAgent(), 0) << StopReport();

  // For the record: the package's size and what the agent logged of the two offers.
  std::cout << "package " << fs::path(to).filename().string() << ": " << fs::file_size(to) << " bytes\n";
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"pgrade", "checksum", "ownload", "signature", "RunInstaller"}) {
      if (line.find(word) != std::string::npos) {
        std::cout << line << "\n";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace q9::testing
