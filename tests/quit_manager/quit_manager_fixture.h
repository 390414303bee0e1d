// One data folder for the process (the quit file's path is resolved once), a fake account table as
// the user instance, and the log lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_user_table.h"
#include "logger/logger.h"
#include "quit_manager/quit_manager.h"
#include "support/temp_data_folder.h"
#include "user/user_interface.h"
#include "utils/service_context.h"

namespace q9::quit_manager::testing {

// The quit file's path is resolved once per process, so one data folder serves every test.
inline q9::testing::TempDataFolder& Folder() { return q9::testing::ProgramDataFolder(); }

class QuitManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder();
    std::filesystem::remove(QuitFilePath());
    user::SetUserInstance(table_);
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    logger::SetObserver({});
    user::SetUserInstance(nullptr);
    utils::ResetServiceContextForTest();
  }
  int CountLines(const std::string& needle) {
    std::lock_guard lock(lines_mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  std::shared_ptr<fakes::FakeUserTable> table_ = std::make_shared<fakes::FakeUserTable>();
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace q9::quit_manager::testing
