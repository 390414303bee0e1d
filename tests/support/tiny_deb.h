// A small real Debian package, made with dpkg-deb in a folder of the test: what the agent reads
// the version of, without the cost of packaging the agent itself.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/run_program.h"

namespace q9::testing {

// Builds "<folder>/<name>" as a package "velsq9ia-service" of `version`, its control member
// compressed with `compression` ("gzip", "xz", "zstd"), and returns its bytes ("" on failure).
// The staging folder is removed again.
inline std::string MakeTinyDeb(const std::string& folder, const std::string& name, const std::string& version,
                               const std::string& compression = "gzip") {
  namespace fs = std::filesystem;
  const fs::path stage = fs::path(folder) / (name + ".stage");
  fs::create_directories(stage / "DEBIAN");
  fs::create_directories(stage / "usr/share/doc/velsq9ia-service");
  std::ofstream(stage / "DEBIAN/control") << "Package: velsq9ia-service\nVersion: " << version
                                          << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                          << "Description: a stand-in of the agent's package\n";
  std::ofstream(stage / "usr/share/doc/velsq9ia-service/README") << "version " << version << "\n";
  const std::string out = (fs::path(folder) / name).string();
  auto built =
      platform::Run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", stage.string(), out});
  std::error_code ignored;
  fs::remove_all(stage, ignored);
  if (!built.ok() || built->exit_status != 0) return "";
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace q9::testing
