/*
 * Checks how ParseOptions turns a module's argument strings into Options: the defaults, the
 * accepted arguments and the malformed ones. A bad argument lands unchanged in ignored while the
 * other settings keep their defaults. The exception is a bad otp value, which selects kRequired
 * instead of the default kIfSet.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace q9::pam {
namespace {

// Passes a count and a pointer array, the form in which PAM hands a module its arguments.
Options Parse(std::vector<const char*> args) { return ParseOptions(static_cast<int>(args.size()), args.data()); }

TEST(ModuleOptions, DefaultsAskForACodeOnlyWhenTheUserHasAKey) {
  Options o = Parse({});
  EXPECT_EQ(o.socket, "");
  EXPECT_EQ(o.timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.otp, OtpMode::kIfSet);
  EXPECT_EQ(o.otp_state, "/run/velsq9ia-pam");
  EXPECT_FALSE(o.use_first_pass || o.try_first_pass || o.debug);
  EXPECT_TRUE(o.ignored.empty());
}

TEST(ModuleOptions, EachArgument) {
  Options o = Parse({"socket=/tmp/x.sock", "timeout=3", "otp=required", "otp_state=/tmp/otp", "use_first_pass",
                     "try_first_pass", "debug"});
  EXPECT_EQ(o.socket, "/tmp/x.sock");
  EXPECT_EQ(o.timeout, std::chrono::seconds(3));
  EXPECT_EQ(o.otp, OtpMode::kRequired);
  EXPECT_EQ(o.otp_state, "/tmp/otp");
  EXPECT_TRUE(o.use_first_pass && o.try_first_pass && o.debug);
  EXPECT_TRUE(o.ignored.empty());
  EXPECT_EQ(Parse({"otp=off"}).otp, OtpMode::kOff);
  EXPECT_EQ(Parse({"otp=if_set"}).otp, OtpMode::kIfSet);
}

// A malformed value keeps the safe default and is reported; a misspelt one-time-code mode never
// turns the codes off.
TEST(ModuleOptions, MalformedArgumentsAreReportedAndFailSafe) {
  // Each argument is parsed alone, so a change in any other field shows up. Values are matched
  // exactly: "otp=OFF" is not "off" and yields kRequired, "timeout=3s" is not read as 3, and 0 and
  // 121 are refused as out of range. "socket" lacks its value and "nullok" is not a known
  // argument.
  struct Case {
    const char* arg;
    OtpMode otp;
  } cases[] = {
      {"otp=requierd", OtpMode::kRequired}, {"otp=", OtpMode::kRequired},    {"otp=OFF", OtpMode::kRequired},
      {"timeout=0", OtpMode::kIfSet},       {"timeout=-1", OtpMode::kIfSet}, {"timeout=3s", OtpMode::kIfSet},
      {"timeout=121", OtpMode::kIfSet},     {"socket=relative", OtpMode::kIfSet},
      {"otp_state=run/x", OtpMode::kIfSet}, {"nullok", OtpMode::kIfSet},     {"socket", OtpMode::kIfSet},
  };
  for (const Case& c : cases) {
    Options o = Parse({c.arg});
    EXPECT_EQ(o.otp, c.otp) << c.arg;
    EXPECT_EQ(o.timeout, std::chrono::seconds(10)) << c.arg;
    EXPECT_EQ(o.socket, "") << c.arg;
    EXPECT_EQ(o.otp_state, "/run/velsq9ia-pam") << c.arg;
    // Reported once, with its full text.
    ASSERT_EQ(o.ignored.size(), 1U) << c.arg;
    EXPECT_EQ(o.ignored[0], c.arg);
  }
}

}  // namespace
}  // namespace q9::pam
