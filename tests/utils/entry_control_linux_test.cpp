// The Linux answers to "who controls this entry": owner and permission bits, links not followed.
// "Another account" is uid 65534 (nobody), given to a throw-away folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/entry_control.h"
#include "support/ci_skip.h"
#include "support/temp_dir.h"
#include "utils/data_folder_control.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

TEST(EntryControlLinux, OwnerModeAndLinks) {
  if (::geteuid() != 0) Q9_SKIP_OR_FAIL_IN_CI() << "giving a folder to another account needs root";
  testing::TempDir dir;
  struct Case {
    const char* name;
    // Receives a path where nothing exists yet and creates the case's entry there, or leaves it
    // missing.
    std::function<void(const fs::path&)> make;
    Control control;
    std::string detail;
  };
  // The modes are set in a step of their own because the umask cuts those of a new folder. Write
  // permission for the group is enough for kOthersReplace. With the sticky bit, as in 01777, other
  // accounts can create entries but not remove or rename those they do not own, hence the milder
  // kOthersAdd.
  const Case cases[] = {
      {"root's folder", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0755)); },
       Control::kTrusted, "mode 0755"},
      {"another account's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       Control::kOtherOwner, "uid 65534"},
      {"writable by its group", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0775)); },
       Control::kOthersReplace, "mode 0775"},
      {"writable by all, sticky",
       [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(01777)); }, Control::kOthersAdd,
       "mode 1777"},
      {"a link to root's folder", [&](const fs::path& p) { fs::create_directory_symlink(dir.path(), p); },
       Control::kLink, "a symbolic link"},
      {"nothing", [](const fs::path&) {}, Control::kMissing, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a name of its own, "entry0", "entry1" and so on, so no case meets the entry
    // of an earlier one.
    const fs::path p = dir.path() / ("entry" + std::to_string(n++));
    c.make(p);
    Result<EntryControl> got = NewEntryControl()->ControlOf(p.string());
    // A missing entry must also come back as a result, with kMissing, and not as an error.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->control, c.control) << c.name;
    // Compares only the start, since more may follow, such as an account name after "uid 65534".
    // For the missing entry the expected text is empty and matches any detail, so that case rests
    // on the control alone.
    EXPECT_EQ(got->detail.rfind(c.detail, 0), 0U) << c.name << ": " << got->detail;
  }
}

// The whole check on a real tree: a data folder whose parent belongs to nobody is refused.
TEST(EntryControlLinux, ADataFolderBelowAnotherAccountsFolderIsRefused) {
  if (::geteuid() != 0) Q9_SKIP_OR_FAIL_IN_CI() << "giving a folder to another account needs root";
  testing::TempDir dir;
  const fs::path parent = dir.path() / "Velistra";
  const fs::path data = parent / "Q9IdentityAgent";
  fs::create_directories(data);
  // The untouched tree has to pass first: this shows that the folders above the temporary one are
  // accepted, so the refusal below comes from the change of owner alone.
  EXPECT_FALSE(utils::CheckDataFolderControl(data.string()));
  ASSERT_EQ(::chown(parent.c_str(), kNobody, kNobody), 0);
  Error err = utils::CheckDataFolderControl(data.string());
  ASSERT_TRUE(err);
  // The message starts with the parent's path, not the data folder's: the data folder still
  // belongs to root, and the walk went on above it.
  EXPECT_EQ(err.message().rfind("'" + parent.string() + "' belongs to uid 65534", 0), 0U) << err.message();
}

}  // namespace
}  // namespace q9::platform
