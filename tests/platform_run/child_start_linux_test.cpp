// What a program started by the agent gets from it: only the program it names by full path, and
// none of the agent's open descriptors beyond standard input, output and error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/run_program.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text a detached program leaves in `file` once it has written it whole (it writes a part
// and renames it); nothing when it never does. The limit only bounds a failure.
std::optional<std::string> WaitForFile(const fs::path& file, std::chrono::milliseconds patience = 30s) {
  for (auto waited = 0ms; waited < patience; waited += 20ms) {
    if (fs::exists(file)) return ReadText(file);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Ways the agent starts a program: run to completion, or detached. Each runs `script` with
// /bin/sh (or `program` in its place) and returns what the script printed, or the start's error.
// A detached program keeps this process's environment, whose PATH other tests change: scripts
// name their commands in full.
struct Starter {
  const char* name;
  std::function<Result<std::string>(const std::string& program, const std::string& script, const fs::path& dir)>
      start;
};

const Starter kStarters[] = {
    {"Run",
     [](const std::string& program, const std::string& script, const fs::path&) -> Result<std::string> {
       Result<RunOutput> out = Run({program, "-c", script});
       if (!out.ok()) return out.error();
       return out->output;
     }},
    {"StartDetachedProcess",
     [](const std::string& program, const std::string& script, const fs::path& dir) -> Result<std::string> {
       const fs::path out = dir / "out";
       const std::string wrapped = "(" + script + ") > '" + out.string() + ".part' && /bin/mv '" + out.string() +
                                   ".part' '" + out.string() + "'";
       if (Error err = StartDetachedProcess(program, {"-c", wrapped})) return err;
       std::optional<std::string> text = WaitForFile(out);
       if (!text) return Error::New("the program wrote nothing");
       return *text;
     }},
};

class ChildStartTest : public ::testing::TestWithParam<Starter> {
 protected:
  testing::TempDir dir_;
};

// The agent's descriptors opened without close-on-exec (as a network library opens its sockets)
// stay with the agent: the program lists only 0, 1 and 2 as its own.
TEST_P(ChildStartTest, TheProgramGetsNoDescriptorAboveStandardError) {
  const std::string held = dir_.file("held");
  std::ofstream(held) << "agent's";
  const int inheritable = ::open(held.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  const int high = ::fcntl(inheritable, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off too
  ASSERT_GE(high, 100);

  // $$ is the shell itself, whose descriptors are what it inherited; ls runs in a child of it.
  Result<std::string> listed = GetParam().start("/bin/sh", "/bin/ls /proc/$$/fd", dir_.path());
  ::close(high);
  ::close(inheritable);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, "0\n1\n2\n");
}

// A name without a full path is refused, not looked up: neither the system's sh nor one in the
// working folder runs.
TEST_P(ChildStartTest, AProgramNotNamedByItsFullPathIsRefused) {
  const fs::path marker = dir_.path() / "ran";
  const fs::path here = dir_.path() / "sh";
  std::ofstream(here) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(here, fs::perms::owner_all);
  // Back to the folder it was in on every way out, before the temporary folder goes.
  struct WorkingFolder {
    fs::path before = fs::current_path();
    ~WorkingFolder() { fs::current_path(before); }
  } restore;
  fs::current_path(dir_.path());
  for (const std::string program : {"sh", "./sh", "bin/sh", ""}) {
    Result<std::string> out = GetParam().start(program, "touch '" + marker.string() + "'", dir_.path());
    ASSERT_TRUE(out.has_error()) << "'" << program << "' ran";
    if (!program.empty()) {
      EXPECT_NE(out.error().message().find("not an absolute path"), std::string::npos) << out.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildStartTest, ::testing::ValuesIn(kStarters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace q9::platform
