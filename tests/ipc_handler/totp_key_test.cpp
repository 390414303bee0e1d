/*
 * Checks that the key handed out belongs to the user of the connection's session, whatever name
 * the request contains. The handler gets a lookup function that reads a small map and notes each
 * name it is asked for, so tests can check both the answer and whether a lookup took place.
 */
#include "ipc/handler/totp_key.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace q9::ipc::handler {
namespace {

std::string Answer(const Response& r) { return json::ToJson(r); }

// Two stored users, one with a key and one without; records the names it was asked for.
class TotpKeyTest : public ::testing::Test {
 protected:
  // The lambda uses keys_ and asked_, which are declared after the handler and so built later.
  // That works because it only captures this and runs once a test calls the handler.
  GetTotpKeyHandler handler_{[this](const std::string& name) -> Result<user::context::UserCtx> {
    asked_.push_back(name);
    auto it = keys_.find(name);
    if (it == keys_.end()) return Error::New("user not found");
    user::context::UserCtx u;
    u.Username = name;
    u.TOTPKey = it->second;
    return u;
  }};
  std::map<std::string, std::string> keys_{{"alice", "JBSWY3DPEHPK3PXP"}, {"bob", ""}};
  std::vector<std::string> asked_;
};

TEST_F(TotpKeyTest, AnswersOnlyForTheUserWhoAuthenticatedTheConnection) {
  struct Case {
    Session session;
    std::string data;
    std::string answer;
  } cases[] = {
      {{true, "alice"}, "", R"({"success":true,"data":{"key":"JBSWY3DPEHPK3PXP"}})"},
      // A name in the request never selects another user's key.
      {{true, "bob"}, R"({"username":"alice"})", R"({"success":true,"data":{"key":""}})"},
      {{true, "carol"}, "", R"({"success":false,"data":{"code":1,"reason":"db access error"}})"},
      {{false, "alice"}, "", R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {{true, ""}, R"({"username":"alice"})", R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(handler_.HandleFor(c.session, c.data)), c.answer) << c.session.username << " " << c.data;
  }
  // Five cases but three lookups: the unauthenticated session and the one with an empty name are
  // refused before the store is asked. An existing user with an empty key still counts as a
  // success.
  EXPECT_EQ(asked_, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(TotpKeyTest, WithoutASessionNothingIsLookedUp) {
  EXPECT_EQ(Answer(handler_.Handle(R"({"username":"alice"})")),
            R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace q9::ipc::handler
