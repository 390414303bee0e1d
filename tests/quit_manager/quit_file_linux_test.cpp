// The quit file's mode bits: only its owner may read or write it.
#include <gtest/gtest.h>

#include <filesystem>

#include "quit_manager/quit_manager_fixture.h"

namespace q9::quit_manager::testing {
namespace {

TEST_F(QuitManagerTest, TrackWritesAnOwnerOnlyFile) {
  table_->AddAccount("Administrator", /*enabled=*/false, {"Administrators"});
  ASSERT_FALSE(Track());
  EXPECT_EQ(std::filesystem::status(QuitFilePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace q9::quit_manager::testing
