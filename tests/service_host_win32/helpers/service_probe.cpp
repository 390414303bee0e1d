// Test helper: a service program whose start and stop only write down that they ran. It runs the
// service host as the agent does (so its command line is the host's to read) and reports through
// files beside itself, which a test reaches whether the probe runs in its console or under the
// service manager: the service name is read from "service-name"; "events" gets one line per
// event: "start", "stop", then "returned" or "returned: <error>".
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/service_host.h"

namespace {

std::filesystem::path Folder() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

void Note(const std::string& line) {
  std::ofstream out(Folder() / "events", std::ios::app | std::ios::binary);
  out << line << '\n';
}

}  // namespace

int main() {
  std::string name = "q9-service-probe";
  std::ifstream(Folder() / "service-name") >> name;
  q9::Error err = q9::platform::RunServiceHost(
      {name, name, name}, [] { Note("start"); }, [] { Note("stop"); });
  Note(err ? "returned: " + err.message() : "returned");
  return err ? 1 : 0;
}
