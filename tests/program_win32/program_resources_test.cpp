// What Windows shows of the service program without running it: the version in its file
// properties (and in the Installer's and support tools' views) and the manifest it starts with.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The build machine's path of the program, as Wine's drive Z: shows it.
std::wstring ProgramPath() {
  std::string unix_path = Q9_SERVICE_PROGRAM;
  std::wstring path = L"Z:";
  // Turns /out/a.exe into Z:\out\a.exe. The cast through unsigned char keeps a byte above 0x7F
  // from being sign-extended into a different wide character.
  for (char c : unix_path) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return path;
}

// A missing resource and a failed read both give an empty block, so the caller has one thing to
// check.
std::vector<char> VersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<char> block(size);
  if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) block.clear();
  return block;
}

std::string StringValue(std::vector<char>& block, const wchar_t* name) {
  // The language and code page pair is part of the path, so strings stored under another pair are
  // not found and read as empty.
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  // The length counts characters including the closing null, which is dropped below; the zero
  // check keeps length - 1 from wrapping around.
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  std::wstring wide(static_cast<const wchar_t*>(value), length - 1);
  return std::string(wide.begin(), wide.end());  // the values are ASCII
}

TEST(ProgramResources, TheVersionIsTheBuildsAgentVersion) {
  std::vector<char> block = VersionBlock(ProgramPath());
  ASSERT_FALSE(block.empty()) << "no version resource; error " << ::GetLastError();
  void* fixed = nullptr;
  UINT length = 0;
  // The query "\" selects the fixed binary part. The pointer it returns lies inside block, so
  // block must outlive info.
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &fixed, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  const std::string numbers = std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(info->dwFileVersionLS)) + "-" +
                              std::to_string(LOWORD(info->dwFileVersionLS));
  // "1.0.0-00183" has the numbers 1.0.0.183.
  std::string expected = Q9_AGENT_VERSION;
  const size_t dash = expected.find('-');
  ASSERT_NE(dash, std::string::npos);
  // stoul drops the leading zeros, so "1.0.0-00183" becomes "1.0.0-183" and can be compared with
  // the binary numbers. The text values below keep the zeros.
  expected = expected.substr(0, dash + 1) + std::to_string(std::stoul(expected.substr(dash + 1)));
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);
  EXPECT_EQ(info->dwProductVersionLS, info->dwFileVersionLS);
  EXPECT_EQ(StringValue(block, L"FileVersion"), Q9_AGENT_VERSION);
  EXPECT_EQ(StringValue(block, L"ProductVersion"), Q9_AGENT_VERSION);
  EXPECT_EQ(StringValue(block, L"FileDescription"), "Velistra Q9 Identity Agent Service");
  EXPECT_EQ(StringValue(block, L"CompanyName"), "Velistra");
}

TEST(ProgramResources, TheManifestAsksForNoElevationAndNamesWindows10) {
  // Mapped as data only: no code of the program runs and its imports are not loaded.
  HMODULE program = ::LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
  ASSERT_NE(program, nullptr) << "error " << ::GetLastError();
  HRSRC found = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(program, found);
  const auto* bytes = static_cast<const char*>(::LockResource(loaded));
  // The bytes belong to the mapped module and have no closing null, so they are copied by their
  // size before FreeLibrary.
  const std::string manifest(bytes, ::SizeofResource(program, found));
  ::FreeLibrary(program);
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
  // Windows reports its real version only to programs whose manifest lists that version's id;
  // others are told an older one.
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << manifest;
}

}  // namespace
