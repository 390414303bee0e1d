// The client's refusals before it spends work on a record, against a scripted agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/client.h"

namespace q9::signin {
namespace {

constexpr std::string_view kDelimiter = "^^2552*1814^^";

// Answers the first frame with `answer` and records every byte written.
class ScriptedAgent final : public AgentSocket {
 public:
  // The client takes ownership of this agent, so the written bytes go to a string the test owns
  // and can still read afterwards.
  ScriptedAgent(std::string answer, std::string* written) : answer_(std::move(answer)), written_(written) {}
  // Hands over at most `size` bytes and drops them from the script, so a long answer arrives in
  // pieces over several reads.
  Result<size_t> Read(char* buffer, size_t size, Clock::time_point /*deadline*/) override {
    size_t n = std::min(size, answer_.size());
    std::copy_n(answer_.data(), n, buffer);
    answer_.erase(0, n);
    return n;  // 0 once the script is spent: the agent hung up
  }
  Error Write(std::string_view bytes, Clock::time_point /*deadline*/) override {
    written_->append(bytes);
    return {};
  }

 private:
  std::string answer_;
  std::string* written_;
};

// Counts delimiters, one per finished frame; a tail without its delimiter adds nothing.
size_t Frames(const std::string& written) {
  size_t n = 0;
  for (size_t at = written.find(kDelimiter); at != std::string::npos; at = written.find(kDelimiter, at + 1)) ++n;
  return n;
}

TEST(ClientAuth, RecordsOutsideTheAllowedMethodsEndTheSignInAtOnce) {
  struct Case {
    std::string hash_type;
    std::string hash_meta;
    MethodSet allowed;
    const Sentinel* error;
  };
  // An unknown name and a known method outside the allowed set must give different errors. The
  // argon2id rows break one rule each: too much memory, too many passes, no lanes. The last row
  // gives parameters to a method that takes none.
  const std::vector<Case> cases = {
      {"hex", "", kLoginMethods, &ErrUnknownMethod},
      {"", "", kLoginMethods, &ErrUnknownMethod},
      {"srp-sha256", "", static_cast<MethodSet>(Method::kArgon2id), &ErrMethodRefused},
      {"argon2id", "m=4194304,t=3,p=1", kLoginMethods, &ErrBadHashMeta},  // 4 GiB at the prompt
      {"argon2id", "m=65536,t=1000,p=1", kLoginMethods, &ErrBadHashMeta},
      {"argon2id", "m=65536,t=2", kLoginMethods, &ErrBadHashMeta},
      {"srp-sha256", "m=65536,t=2,p=1", kLoginMethods, &ErrBadHashMeta},
  };
  for (const Case& c : cases) {
    // The agent reports success and supplies a salt and user id, so just the two method fields can
    // cause the refusal.
    json::Value step1 = {{"success", true},          {"error", {{"code", 0}, {"reason", ""}}},
                         {"s_base64", "gQIDBAUGBwg="}, {"user_id", "u-alice"},
                         {"hash_type", c.hash_type}, {"hash_meta", c.hash_meta}};
    std::string written;
    // The delimiter ends the one scripted frame; a client that went on to read a second answer
    // would find the agent gone.
    Client client(std::make_unique<ScriptedAgent>(step1.dump() + std::string(kDelimiter), &written));
    auto outcome = client.Auth("alice", "correct horse", {}, c.allowed);
    ASSERT_FALSE(outcome.ok()) << c.hash_type << " " << c.hash_meta;
    EXPECT_TRUE(Is(outcome.error(), *c.error)) << outcome.error().message();
    // The sign-in request is the one frame expected. A second would mean the client had carried on
    // with a record it should refuse.
    EXPECT_EQ(Frames(written), 1U) << "nothing after the auth request: " << written;
  }
}

}  // namespace
}  // namespace q9::signin
