// Names, statuses and errors come from the server (and through it from whoever controls it):
// `status` and `users` show them without letting a terminal act on them, and their JSON stays
// JSON whatever the strings hold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "db/schemas.h"
#include "support/temp_data_folder.h"
#include "utils/agent_state.h"

namespace q9::cli {
namespace {

// A terminal title change and a bell; a clear screen; an 8-bit CSI; a right-to-left override.
const std::string kUserName = "eve\x1b]2;pwned\x07";
const std::string kUserId = "u-\r\x1b[1A";
const std::string kPrivilege = "general\xc2\x9b" "31m";
const std::string kDeviceStatus = "approved\x1b[2J";
const std::string kLinkError = "refused \xe2\x80\xae" "gnp.exe";
const std::string kTenant = "acme\xff";  // not UTF-8

// Where the text shown on a terminal would be acted on or read wrongly: a control character
// other than the line ends, DEL, a C1 control, a direction override, or a byte that is not UTF-8.
std::string FirstUnsafe(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return "control byte at " + std::to_string(i);
    if (c < 0x80) continue;
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return "not UTF-8 at " + std::to_string(i);
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return "not UTF-8 at " + std::to_string(i);
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return "C1 control at " + std::to_string(i);
    if (text.compare(i, 3, "\xe2\x80\xae") == 0) return "direction override at " + std::to_string(i);
    i += len - 1;
  }
  return {};
}

class HostileTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("device_status", kDeviceStatus);
    folder_.Write("tenant", kTenant);
    utils::AgentState state;
    state.last_link_error = kLinkError;
    state.last_link_error_at = 1'800'000'000;
    folder_.Write(utils::kAgentStateFile, json::ToJson(state));
    folder_.Write("data/verifier.db", "");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(folder_.path("data/verifier.db").string().c_str(), &db), SQLITE_OK);
    // The agent's own schema: the command refuses a store of any other shape.
    ASSERT_EQ(sqlite3_exec(db, std::string(db::kVerifierSchema).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO user_table (userid, username, display_name, srp_verifier, srp_salt, "
                                 "user_status, privilege) VALUES (?, ?, '', '', '', 'Active', ?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, kUserId.data(), static_cast<int>(kUserId.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, kUserName.data(), static_cast<int>(kUserName.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, kPrivilege.data(), static_cast<int>(kPrivilege.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  std::string Command(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    RunCommand(args, out, err);
    EXPECT_EQ(err.str(), "") << args[0];
    return out.str();
  }

  q9::testing::TempDataFolder folder_;
};

TEST_F(HostileTextTest, TablesShowServerTextEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // how the stored text appears
  };
  const Case cases[] = {
      {{"status"},
       {"Device status:    approved\\x1b[2J\n", "Tenant:           acme\\xff\n", "refused \\u202egnp.exe ("}},
      {{"users"}, {"eve\\x1b]2;pwned\\a", "u-\\r\\x1b[1A", "general\\u009b31m"}},
  };
  for (const Case& c : cases) {
    const std::string out = Command(c.args);
    EXPECT_EQ(FirstUnsafe(out), "") << c.args[0] << ":\n" << out;
    for (const std::string& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << " in:\n" << out;
  }
}

TEST_F(HostileTextTest, JsonStaysValidAndCarriesTheTextAsStored) {
  const std::string status = Command({"status", "--json"});
  EXPECT_EQ(FirstUnsafe(status), "") << status;
  const nlohmann::json s = nlohmann::json::parse(status, nullptr, false);
  ASSERT_FALSE(s.is_discarded()) << status;
  EXPECT_EQ(s["device_status"], kDeviceStatus);
  EXPECT_EQ(s["link"]["last_error"], kLinkError);
  EXPECT_EQ(s["tenant"], "acme\xef\xbf\xbd") << "a byte that is not UTF-8 becomes U+FFFD";

  const std::string users = Command({"users", "--json"});
  EXPECT_EQ(FirstUnsafe(users), "") << users;
  const nlohmann::json u = nlohmann::json::parse(users, nullptr, false);
  ASSERT_TRUE(u.is_array() && u.size() == 1) << users;
  EXPECT_EQ(u[0]["name"], kUserName);
  EXPECT_EQ(u[0]["id"], kUserId);
  EXPECT_EQ(u[0]["privilege"], kPrivilege);
}

}  // namespace
}  // namespace q9::cli
