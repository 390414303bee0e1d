#include "platform/package_version.h"

#include <chrono>

#include "platform/run_program.h"

namespace q9::platform {

Result<std::string> ReadPackageVersion(const std::string& path) {
  // dpkg-deb reads the control member of the archive (gz, xz or zstd) and prints the one field's
  // value alone. A fixed program and argument vector; the path is the agent's own, absolute.
  if (path.empty() || path.front() != '/') return Errorf("package '{}' is not an absolute path", path);
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  Result<RunOutput> run = Run({"/usr/bin/dpkg-deb", "--field", path, "Version"}, options);
  if (!run.ok()) return Errorf("dpkg-deb --field: {}", run.error());
  std::string text = run->output;
  if (run->timed_out) return Error::New("dpkg-deb --field: no answer within 30s");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (run->exit_status != 0) return Errorf("dpkg-deb --field: status {}: {}", run->exit_status, text);
  if (text.find('\n') != std::string::npos) return Errorf("dpkg-deb --field: more than one line: {}", text);
  return text;
}

}  // namespace q9::platform
