// The data folder is trusted only when no account but the system's and the agent's can change it
// or any folder above it: the walk up to the root, and what stops it.
#include "utils/data_folder_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_entry_control.h"

namespace q9::utils {
namespace {

namespace fs = std::filesystem;
using platform::Control;

// A data folder three levels below the root, as the machine-wide application-data folder is ("/"
// here, the working drive's root on Windows).
const fs::path kRoot = fs::current_path().root_path();
const fs::path kProgramData = kRoot / "ProgramData";
const fs::path kVelistra = kProgramData / "Velistra";
const fs::path kData = kVelistra / "Q9IdentityAgent";

TEST(DataFolderControl, TheWalkAsksAboutEveryFolderUpToTheRoot) {
  fakes::FakeEntryControl control;
  EXPECT_FALSE(CheckDataFolderControl(kData.string(), control));
  EXPECT_EQ(control.asked,
            (std::vector<std::string>{kData.string(), kVelistra.string(), kProgramData.string(), kRoot.string()}));
  // A trailing separator names the same folder, asked without it (which would follow a link).
  control.asked.clear();
  EXPECT_FALSE(CheckDataFolderControl((kData / "").string(), control));
  ASSERT_FALSE(control.asked.empty());
  EXPECT_EQ(control.asked.front(), kData.string());
}

TEST(DataFolderControl, AnyFolderThatAnotherAccountControlsIsRefused) {
  struct Case {
    const char* name;
    fs::path path;
    Control control;
    std::string detail;
    std::optional<std::string> says;  // none: trusted
  };
  const std::string eve = "S-1-5-21-1004336348-1177238915-682003330-1001 (PC\\eve)";
  const Case cases[] = {
      {"data folder of another account", kData, Control::kOtherOwner, eve,
       "'" + kData.string() + "' belongs to " + eve + ", not to the system or the agent's account"},
      {"parent of another account", kVelistra, Control::kOtherOwner, "uid 65534 (nobody)",
       "'" + kVelistra.string() + "' belongs to uid 65534 (nobody)"},
      {"the root of another account", kRoot, Control::kOtherOwner, eve, "'" + kRoot.string() + "' belongs to"},
      {"data folder is a link", kData, Control::kLink, "a reparse point",
       "'" + kData.string() + "' is a reparse point, which is not followed"},
      {"parent is a link", kProgramData, Control::kLink, "a symbolic link", "'" + kProgramData.string() + "' is a"},
      {"others may replace the data folder's entries", kData, Control::kOthersReplace, "mode 0777",
       "other accounts may replace what '" + kData.string() + "' holds (mode 0777)"},
      {"others may replace a parent's entries", kVelistra, Control::kOthersReplace, "mode 0775",
       "other accounts may replace what '" + kVelistra.string() + "' holds"},
      {"others may add to the data folder", kData, Control::kOthersAdd, "mode 1777",
       "other accounts may add to '" + kData.string() + "' (mode 1777)"},
      {"others may add to a parent, as to /tmp", kProgramData, Control::kOthersAdd, "mode 1777", std::nullopt},
      {"a missing data folder is not judged", kData, Control::kMissing, "", std::nullopt},
  };
  for (const Case& c : cases) {
    fakes::FakeEntryControl control;
    control.Set(c.path.string(), c.control, c.detail);
    Error err = CheckDataFolderControl(kData.string(), control);
    if (!c.says) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(*c.says), std::string::npos) << c.name << ": " << err.message();
  }
}

TEST(DataFolderControl, AFolderWhoseControlCannotBeToldIsRefused) {
  fakes::FakeEntryControl control;
  control.Fail(kProgramData.string(), "Access is denied.");
  Error err = CheckDataFolderControl(kData.string(), control);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot tell who controls '" + kProgramData.string() + "': Access is denied.");
}

}  // namespace
}  // namespace q9::utils
