/*
 * Covers the path of a log line from formatting through CR LF conversion to the rotating file,
 * along with the levels file, the timing of error reports and the collection of log tails. File
 * tests work in a temporary folder, while loggers and report state are shared by the process.
 * Tests that use the report state therefore reset it at both ends. Times are passed in as
 * arguments, so long waits are checked without sleeping.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "logger/error_report.h"
#include "logger/to_crlf.h"
#include "support/temp_data_folder.h"

namespace q9::logger {
namespace {

using namespace std::chrono_literals;

// A value is quoted as soon as it has a character outside the bare set. The colon is outside it,
// which is why "x:1" is quoted while t is not.
TEST(LogLine, KeysOrderAndQuoting) {
  EXPECT_EQ(FormatLine("2026-12-16T09:41:17+01:00", Level::Info, "Service stopping ...", "Stop", "service.cpp", 42),
            R"(time="2026-12-16T09:41:17+01:00" level=info msg="Service stopping ..." func=Stop file="service.cpp:42")");
  // Bare values: letters, digits and - . _ / @ ^ +
  EXPECT_EQ(FormatLine("t", Level::Warning, "a-b.c_d/e@f^g+h", "f", "x", 1),
            R"(time=t level=warning msg=a-b.c_d/e@f^g+h func=f file="x:1")");
  // An empty message leaves the pair out.
  EXPECT_EQ(FormatLine("t", Level::Error, "", "f", "x", 1), R"(time=t level=error func=f file="x:1")");
  // A line feed stays inside the quoted value, escaped.
  EXPECT_EQ(FormatLine("t", Level::Debug, "one\ntwo \"q\" \\ \x01", "f", "x", 1),
            R"(time=t level=debug msg="one\ntwo \"q\" \\ \x01" func=f file="x:1")");
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The numeric order of Level is fixed here, from panic at 0 to trace at 6. The levels file uses
  // the same numbers: 5 lets debug lines through, and 2 stops at errors.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
}

TEST(ToCRLF, ConvertsEachLfAndNeverSplitsOne) {
  char out[8];
  // Seven bytes go in and eight fit. "ab", CR LF, "cd" and the existing CR fill seven, leaving one
  // byte, too little for the pair the last LF becomes. So 6 bytes are consumed and the caller has
  // to offer the LF again.
  auto p = ToCRLF::Transform("ab\ncd\r\n", out, sizeof out);
  EXPECT_EQ(std::string(out, p.produced), "ab\r\ncd\r");  // the final LF needs two bytes of room
  EXPECT_EQ(p.consumed, 6U);
  p = ToCRLF::Transform("\n", out, 1);
  EXPECT_EQ(p.produced, 0U);
  EXPECT_EQ(p.consumed, 0U);

  ToCRLF crlf;
  std::string big(5000, 'x');
  big[4095] = '\n';  // falls at a piece boundary
  big += '\n';
  std::vector<std::string> pieces;
  crlf.Run(big, [&](std::string_view piece) { pieces.emplace_back(piece); });
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_LE(piece.size(), ToCRLF::kBufferSize);
    joined += piece;
  }
  // The 4095 characters before the first LF and the 904 after it (4096 + 904 = 5000) must come
  // through unchanged, with one CR added at each LF and nothing lost between pieces.
  std::string expected = big.substr(0, 4095) + "\r\n" + big.substr(4096, 904) + "\r\n";
  EXPECT_EQ(joined, expected);
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return folder_.path("log/service.log").string(); }
  q9::testing::TempDataFolder folder_;
};

TEST_F(LogFileTest, ComponentLevelsFromDebugFileAndCrLfLines) {
  // "lib_db=x" is skipped and leaves the earlier 5 in force. The loggers are created before the
  // file is read, so the call below must reach existing ones as well.
  folder_.Write("component.debug", "lib_db=5\nlib_crypto = 5\nlib_system=2\nlib_db=x\nbad\nlib_utils=6=1\n");
  CLogger& db = NewWithPath("lib_db", "");
  CLogger& crypto = NewWithPath("lib_crypto", "");
  CLogger& system = NewWithPath("lib_system", "");
  ResetLogPathAndLogLevel(LogPath(), folder_.path("component.debug").string());
  EXPECT_EQ(db.level(), 5);
  EXPECT_EQ(crypto.level(), 4);  // spaces around "=" make the line unreadable
  EXPECT_EQ(system.level(), 2);
  EXPECT_EQ(db.path(), LogPath());
  LOG_DEBUG(db, "debug line");
  LOG_INFO(system, "filtered out");
  LOG_ERROR(system, "kept\nline");
  std::string content = folder_.Read("log/service.log");
  // The pattern must match the whole file, so the filtered info line would make it fail.
  // GoogleTest puts the test code in a method named TestBody, hence the func value.
  std::regex line_re(
      R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" level=debug msg="debug line" func=TestBody file="logger_test\.cpp:\d+"\r\n)"
      R"(time="[^"]+" level=error msg="kept\\nline" func=TestBody file="logger_test\.cpp:\d+"\r\n)");
  EXPECT_TRUE(std::regex_match(content, line_re)) << content;

  // A levels file with CR LF line ends applies only an unterminated last line.
  folder_.Write("component.debug", "lib_db=6\r\nlib_system=3");
  ResetLogPathAndLogLevel(LogPath(), folder_.path("component.debug").string());
  // The CR makes "lib_db=6" unreadable, and the level goes back to 4 instead of staying at the
  // earlier 5: applying a file starts again from the defaults.
  EXPECT_EQ(db.level(), 4);
  EXPECT_EQ(system.level(), 3);
  // A logger created after configuration joins it at once.
  CLogger& late = NewWithPath("lib_system", "");
  EXPECT_EQ(late.level(), 3);
  EXPECT_EQ(late.path(), LogPath());
}

// A running agent picks up a changed levels file without a restart; an unchanged one is not
// applied again, and a removed one sets every logger back to the default.
TEST_F(LogFileTest, ChangedLevelsFileIsAppliedAgain) {
  const std::string levels = folder_.path("component.debug").string();
  folder_.Write("component.debug", "lib_ipc=2\n");
  CLogger& ipc = NewWithPath("lib_ipc", "");
  CLogger& db = NewWithPath("lib_db", "");
  ResetLogPathAndLogLevel(LogPath(), levels);
  EXPECT_EQ(ipc.level(), 2);
  // The return value tells whether levels were applied. Nothing has changed since the file was
  // read, so the answer is false.
  EXPECT_FALSE(ReloadLevelsIfChanged());

  folder_.Write("component.debug", "lib_ipc=6\nlib_db=3\n");
  EXPECT_TRUE(ReloadLevelsIfChanged());
  EXPECT_EQ(ipc.level(), 6);
  EXPECT_EQ(db.level(), 3);
  EXPECT_FALSE(ReloadLevelsIfChanged());

  std::filesystem::remove(levels);
  EXPECT_TRUE(ReloadLevelsIfChanged());
  EXPECT_EQ(ipc.level(), kDefaultLevel);
  EXPECT_EQ(db.level(), kDefaultLevel);
}

TEST_F(LogFileTest, RotationShiftsOlderFilesAndStartsFresh) {
  std::string path = folder_.path("log/rotating.log").string();
  RotateLogWriter writer(path);
  // One byte over the limit, so the next write rotates first: the log becomes _1, the old _1
  // becomes _2, and so on up to _16, whose former content is dropped. The writer already exists
  // when the file is filled, so the size has to be looked at when writing.
  folder_.Write("log/rotating.log", std::string(RotateLogWriter::kMaxSize + 1, 'a'));
  for (int n = 1; n <= 16; ++n) folder_.Write("log/rotating.log_" + std::to_string(n), "old " + std::to_string(n));
  ASSERT_TRUE(writer.Write("fresh\r\n").ok());
  EXPECT_EQ(folder_.Read("log/rotating.log"), "fresh\r\n");
  EXPECT_EQ(folder_.Read("log/rotating.log_1").size(), RotateLogWriter::kMaxSize + 1);
  EXPECT_EQ(folder_.Read("log/rotating.log_2"), "old 1");
  EXPECT_EQ(folder_.Read("log/rotating.log_16"), "old 15");
  EXPECT_FALSE(std::filesystem::exists(folder_.path("log/rotating.log_17")));

  // Exactly 1 MiB is not yet over the limit.
  RotateLogWriter second(folder_.path("log/exact.log").string());
  folder_.Write("log/exact.log", std::string(RotateLogWriter::kMaxSize, 'b'));
  // The size is compared before the write, so this byte takes the file past the limit without a
  // rotation.
  ASSERT_TRUE(second.Write("x").ok());
  EXPECT_FALSE(std::filesystem::exists(folder_.path("log/exact.log_1")));
}

TEST_F(LogFileTest, OpenFailureIsReportedAndRetried) {
  RotateLogWriter writer(folder_.path("missing/dir.log").string());
  EXPECT_TRUE(writer.Write("lost").has_error());
  // The writer does not create the folder itself. The failed text is not kept for later either, as
  // the file ends up holding only "kept".
  std::filesystem::create_directories(folder_.path("missing"));
  ASSERT_TRUE(writer.Write("kept").ok());
  EXPECT_EQ(folder_.Read("missing/dir.log"), "kept");
}

// The first error at t0 allows a report from t0 + 10 s; had the second error at 5 s replaced it,
// that check would fail. After a report at t0 + 11 s, the error an hour later has to wait until 24
// hours after that report.
TEST(ErrorReport, WaitsTenSecondsAfterFirstErrorAndADayAfterLastReport) {
  ResetReportState();
  auto t0 = std::chrono::system_clock::now();
  EXPECT_FALSE(NeedReport(t0));
  NotifyErrorFired(t0);
  NotifyErrorFired(t0 + 5s);  // the first error's time is kept
  EXPECT_FALSE(NeedReport(t0 + 9s));
  EXPECT_TRUE(NeedReport(t0 + 10s));
  SetLastErrorSent(t0 + 11s);
  EXPECT_FALSE(NeedReport(t0 + 20s));
  NotifyErrorFired(t0 + 1h);
  EXPECT_FALSE(NeedReport(t0 + 2h));
  EXPECT_TRUE(NeedReport(t0 + 11s + 24h));
  ResetReportState();
}

TEST_F(LogFileTest, ErrorLinesArmTheReport) {
  ResetReportState();
  CLogger& log = NewWithPath("lib_report_probe", "");
  LOG_WARNING(log, "only a warning");
  EXPECT_FALSE(NeedReport(std::chrono::system_clock::now() + 1h));
  LOG_ERROR(log, "an error");
  // Eleven seconds ahead is just past the ten-second wait, so the error line alone must have
  // started it. The warning did not, even when looking an hour ahead.
  EXPECT_TRUE(NeedReport(std::chrono::system_clock::now() + 11s));
  ResetReportState();
}

TEST_F(LogFileTest, CollectLogsKeepsTailsTrimmedAndMasksEarlierReports) {
  std::string service;
  for (int i = 0; i < 60; ++i) service += "  line " + std::to_string(i) + "\r\n";
  service += "time=x msg=\">>> [deviceLog] sent\"\r\n";
  folder_.Write("log/service.log", service);
  auto logs = CollectLogs(folder_.path("log").string());
  ASSERT_EQ(logs.size(), 1U);
  const auto& lines = logs.at("service.log");
  ASSERT_EQ(lines.size(), 50U);
  EXPECT_EQ(lines.front(), "line 12");
  EXPECT_EQ(lines[48], "[deviceLog] (content)");
  EXPECT_EQ(lines.back(), "");  // the final line feed yields an empty piece
  // Without a final line feed there is no empty piece at the end, so two lines give exactly two
  // entries.
  folder_.Write("log/login.log", "a\nb");
  EXPECT_EQ(CollectLogs(folder_.path("log").string()).at("login.log"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace q9::logger
