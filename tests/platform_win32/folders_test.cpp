#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <filesystem>

#include "platform/file.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

TEST(SystemPaths, TheCommonAppDataFolderIsAnExistingAbsoluteFolder) {
  Result<std::string> folder = CommonAppDataFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  const std::filesystem::path path(std::u8string(folder->begin(), folder->end()));
  EXPECT_TRUE(path.is_absolute()) << *folder;
  EXPECT_TRUE(std::filesystem::is_directory(path)) << *folder;
  EXPECT_EQ(path.filename(), "ProgramData");
}

// The publisher keys are looked for beside the running program, never under the data folder.
TEST(SystemPaths, ThePublisherKeyFileIsBesideTheProgram) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0U);
  Result<std::string> file = InstalledPublisherKeyFile();
  ASSERT_TRUE(file.ok()) << file.error().message();
  const std::filesystem::path path(std::u8string(file->begin(), file->end()));
  EXPECT_EQ(path.filename(), "publisher.pem");
  EXPECT_EQ(path.parent_path(), std::filesystem::path(std::wstring(self, n)).parent_path()) << *file;
}

// Restores the process's standard error (handle and C runtime descriptor) after a redirection.
class StandardErrorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_handle_ = ::GetStdHandle(STD_ERROR_HANDLE);
    saved_fd_ = ::_dup(2);
  }
  void TearDown() override {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
    if (saved_fd_ >= 0) {
      ::_dup2(saved_fd_, 2);
      ::_close(saved_fd_);
      saved_fd_ = -1;
    }
  }

  HANDLE saved_handle_ = nullptr;
  int saved_fd_ = -1;
};

TEST_F(StandardErrorFixture, WritesToStandardErrorLandInTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("stderr.txt");
  {
    Result<File> file = OpenFile(path, kWrite | kCreate | kAppend, 0600);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_FALSE(file->BecomeStandardError());
    // The redirection outlives the File that made it.
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "handle\n", 7, &written, nullptr));
  ASSERT_EQ(::_write(2, "crt\n", 4), 4);
  TearDown();  // gives the file's handles back before reading it
  Result<File> file = OpenFile(path, kRead, 0);
  ASSERT_TRUE(file.ok());
  Result<std::string> content = file->ReadAll();
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "handle\ncrt\n");
}

}  // namespace
}  // namespace q9::platform
