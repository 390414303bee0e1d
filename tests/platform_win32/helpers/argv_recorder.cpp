// Test helper: writes down the arguments it was started with, as the C runtime read them from its
// command line, so that a test can check what a started program really received. The file is
// named by $Q9_ARGV_RECORD; each argument (after the program's own name) is written as UTF-8 and
// ended by a NUL. The file appears whole: it is written beside and then renamed.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/wide.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t target[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"Q9_ARGV_RECORD", target, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    record += q9::platform::win32::Narrow(argv[i]);
    record.push_back('\0');
  }
  const std::filesystem::path path(target);
  std::filesystem::path partial = path;
  partial += L".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << record;
    if (!out.flush()) return 3;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return ec ? 4 : 0;
}
