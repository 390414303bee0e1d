/*
 * Drives version upgrades through Update against a temporary data folder: the stored version is
 * read, a chain of edges to the target version is found, the function named for each edge runs,
 * and the new version is recorded. The fixture's sealer and opener callbacks work on its own
 * members, so a test can seed files, arm one seal failure, and then inspect the files, the log
 * lines and the sealed texts. Two substitute updaters cover a version write that fails once and an
 * edge with no function. The verifier store goes through the same entry point with its own version
 * file and callback.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <functional>

#include "logger/logger.h"
#include "support/temp_data_folder.h"
#include "updater/config_updater.h"

namespace q9::updater {
namespace {

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer captures this, so TearDown must clear it before the fixture is destroyed; a
    // later log line would otherwise append to a dead vector.
    logger::SetObserver([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { logger::SetObserver(nullptr); }
  bool Logged(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Both callbacks capture this fixture, so an updater made here must not outlive the test.
  ConfigUpdater MakeConfigUpdater() { return ConfigUpdater(Sealer(), Opener()); }
  // Seals by marking the text, as the real sealer writes "private.key" only when it succeeds.
  ConfigUpdater::PrivateKeySealer Sealer() {
    return [this](std::string_view plain) {
      // The flag clears itself before returning, so only one attempt fails, and it fails before
      // sealed_ or the key file is touched.
      if (fail_seal_) {
        fail_seal_ = false;
        return Error::New("seal failed");
      }
      sealed_.emplace_back(plain);
      folder_.Write("private.key", kSealMark + std::string(plain));
      return Error();
    };
  }
  ConfigUpdater::PrivateKeyOpener Opener() {
    return [this]() -> Result<std::string> {
      std::string text = folder_.Read("private.key");
      // rfind with position 0 can only match at the start, which makes it a prefix test: "PLAIN
      // KEY" gives the error, while "sealed:PLAIN KEY" gives back "PLAIN KEY".
      if (text.rfind(kSealMark, 0) != 0) return Error::New("cipher: message authentication failed");
      return text.substr(kSealMark.size());
    };
  }
  static inline const std::string kSealMark = "sealed:";
  q9::testing::TempDataFolder folder_;
  std::vector<std::string> lines_;
  std::vector<std::string> sealed_;
  bool fail_seal_ = false;
};

TEST(ShortestPath, FindsFewestArcsOrNothing) {
  // The 1-to-3 arc is a shortcut: going from 1 to 4 takes two arcs through 3 but three through 2
  // and 3, so the expected path skips 2.
  std::vector<UpdaterEdge> edges{{1, 2}, {2, 3}, {3, 4}, {1, 3}, {4, 5}};
  EXPECT_EQ(ShortestPath(edges, 1, 4), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(ShortestPath(edges, 2, 5), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_TRUE(ShortestPath(edges, 5, 1).empty());  // no downward edges
  EXPECT_TRUE(ShortestPath(edges, 9, 3).empty());  // unknown version
  EXPECT_TRUE(ShortestPath(edges, 1, 9).empty());
}

TEST_F(UpdaterTest, CurrentVersionRunsNothingAndWritesNothing) {
  folder_.Write("config_version", "3");
  // Comparing the write time also catches a rewrite of the same "3", which a comparison of the
  // contents would miss.
  auto before = std::filesystem::last_write_time(folder_.path("config_version"));
  ConfigUpdater updater = MakeConfigUpdater();
  ASSERT_TRUE(Update(updater).ok());
  EXPECT_TRUE(Logged("Already Up-to-date"));
  EXPECT_FALSE(Logged("Do Updater"));
  EXPECT_EQ(std::filesystem::last_write_time(folder_.path("config_version")), before);
}

TEST_F(UpdaterTest, VersionOneRunsBothStepsInOrderAndSealsPrivateKey) {
  folder_.Write("config_version", "1");
  folder_.Write("key2", "device-key");
  folder_.Write("private.key", "PLAIN KEY");
  ConfigUpdater updater = MakeConfigUpdater();
  ASSERT_TRUE(Update(updater).ok());
  EXPECT_EQ(folder_.Read("config_version"), "3");
  EXPECT_EQ(folder_.Read("k2"), "device-key");
  EXPECT_FALSE(std::filesystem::exists(folder_.path("key2")));
  EXPECT_EQ(sealed_, std::vector<std::string>{"PLAIN KEY"});
  // Positions are stored as index plus one, so 0 means the line was not logged even when the match
  // is the first line.
  size_t first = 0, second = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find("Do Updater_1_2") != std::string::npos) first = i + 1;
    if (lines_[i].find("Do Updater_2_3") != std::string::npos) second = i + 1;
  }
  EXPECT_TRUE(first > 0 && second > first);
  EXPECT_TRUE(Logged("Update ConfigUpdater success from 1 to 3"));
}

TEST_F(UpdaterTest, FailuresLeaveTheVersionAlone) {
  // "4" parses but has no path to 3, "2\n" and "" are refused as versions, and "2" has a path
  // whose step fails. The read errors have no sentinel to compare with, so those two cases only
  // require some error.
  struct Case {
    const char* version;
    const Sentinel* expected;  // null: the read error itself
  } cases[] = {{"4", &ErrFindNoPath}, {"2\n", nullptr}, {"", nullptr}, {"2", &ErrUpdateEdgeFailed}};
  for (const auto& c : cases) {
    folder_.Write("config_version", c.version);
    ConfigUpdater updater = MakeConfigUpdater();  // no "key2": the 2-to-3 step fails at the rename
    Error err = Update(updater);
    ASSERT_TRUE(err) << c.version;
    if (c.expected) {
      EXPECT_TRUE(Is(err, *c.expected)) << c.version << ": " << err.message();
    }
    EXPECT_EQ(folder_.Read("config_version"), c.version);
  }
  EXPECT_TRUE(Logged("Failed to find update path from 4 to 3"));
  // For this updater a missing version file is an error, whereas the verifier store below counts
  // it as current.
  std::filesystem::remove(folder_.path("config_version"));
  ConfigUpdater updater = MakeConfigUpdater();
  EXPECT_TRUE(Update(updater).has_error());
}

// Fails to record the version once, after every step has succeeded.
class VersionFailsOnce : public ConfigUpdater {
 public:
  using ConfigUpdater::ConfigUpdater;
  // Failing before the base call keeps the old version on disk although the steps have already
  // done their work.
  Error SetVersion(int version) override {
    if (fail_) {
      fail_ = false;
      return Error::New("no space left on device");
    }
    return ConfigUpdater::SetVersion(version);
  }
  bool fail_ = false;
};

// A migration from 2 that fails once at any point finishes at the next start, with the device
// key moved and the private key sealed exactly once.
TEST_F(UpdaterTest, TheTwoToThreeStepFinishesAfterAFailureAtAnyPoint) {
  // break_it runs before the first start and mend_it between the two starts. The seal and version
  // failures clear themselves, so they need no mending.
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
  };
  // The updater does not exist yet when break_it runs, so the request is kept here and copied into
  // it afterwards.
  bool fail_version = false;
  // Writing a file below "k2" turns that name into a non-empty folder, so "key2" cannot be renamed
  // onto it.
  const Case cases[] = {
      {"rename", [&] { folder_.Write("k2/in-the-way", ""); }, [&] { std::filesystem::remove_all(folder_.path("k2")); }},
      {"read", [&] { std::filesystem::remove(folder_.path("private.key")); },
       [&] { folder_.Write("private.key", "PLAIN KEY"); }},
      {"seal", [&] { fail_seal_ = true; }, [] {}},
      {"version", [&] { fail_version = true; }, [] {}},
  };
  for (const Case& c : cases) {
    // The previous case leaves a moved device key and a sealed private key; without this the next
    // case would start half migrated. remove_all accepts names that do not exist.
    for (const char* name : {"key2", "k2", "private.key"}) std::filesystem::remove_all(folder_.path(name));
    folder_.Write("config_version", "2");
    folder_.Write("key2", "device-key");
    folder_.Write("private.key", "PLAIN KEY");
    sealed_.clear();
    c.break_it();
    {
      // Each start gets its own updater, so the second one has only the files to tell it how far
      // the first one came.
      VersionFailsOnce updater(Sealer(), Opener());
      updater.fail_ = fail_version;
      ASSERT_TRUE(Update(updater)) << c.name << ": the first start fails";
      fail_version = false;
    }
    EXPECT_EQ(folder_.Read("config_version"), "2") << c.name;
    c.mend_it();
    ConfigUpdater updater = MakeConfigUpdater();
    Error err = Update(updater);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(folder_.Read("config_version"), "3") << c.name;
    EXPECT_EQ(folder_.Read("k2"), "device-key") << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder_.path("key2"))) << c.name;
    // sealed_ is cleared per case, not per start, so it covers both runs. In the "version" case
    // the first start has already sealed the key, and the second must leave it alone.
    EXPECT_EQ(sealed_, std::vector<std::string>{"PLAIN KEY"}) << c.name << ": sealed once";
    EXPECT_EQ(folder_.Read("private.key"), kSealMark + "PLAIN KEY") << c.name;
  }
}

// Announces an edge from 1 to 2 while its step map stays empty, so a path is found but there is
// nothing to run for it.
class MissingStepUpdater : public IUpdater {
 public:
  Error SetVersion(int v) override {
    written = v;
    return {};
  }
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}}; }
  Result<int> getFromVersion() const override { return 1; }
  int getToVersion() const override { return 2; }
  std::string TypeName() const override { return "MissingStepUpdater"; }
  const std::map<std::string, std::function<Error()>>& steps() const override { return steps_; }
  int written = 0;

 private:
  std::map<std::string, std::function<Error()>> steps_;
};

TEST_F(UpdaterTest, MissingStepFunctionFails) {
  MissingStepUpdater updater;
  EXPECT_TRUE(Is(Update(updater), ErrNoEdgeFunction));
  // SetVersion would have stored 2 here, so 0 shows that no version was recorded after the
  // failure.
  EXPECT_EQ(updater.written, 0);
  EXPECT_TRUE(Logged("Cannot find function of Updater_1_2"));
}

TEST_F(UpdaterTest, VerifierStoreWithoutVersionFileIsCurrent) {
  int sealed = 0;
  VerifierdbUpdater updater([&] {
    ++sealed;
    return Error();
  });
  // With no version file no step runs, and no file is created as a side effect.
  ASSERT_TRUE(Update(updater).ok());
  EXPECT_FALSE(std::filesystem::exists(folder_.path("verifierdb_version")));
  EXPECT_EQ(sealed, 0);
  // From version 1 both steps run; the second takes the store's rows over, once.
  folder_.Write("verifierdb_version", "1");
  ASSERT_TRUE(Update(updater).ok());
  EXPECT_EQ(folder_.Read("verifierdb_version"), "3");
  EXPECT_EQ(sealed, 1);
  // The same updater object serves all three calls, so the version must be read anew each time:
  // this run finds the 3 just written and does not call the callback again.
  ASSERT_TRUE(Update(updater).ok());
  EXPECT_EQ(sealed, 1);
}

// Starting at 2 leaves only the step that calls the callback. The caller gets the general step
// error, while the callback's own message appears in the log line.
TEST_F(UpdaterTest, AVerifierStoreWhoseRowsCannotBeTakenOverStaysAtItsVersion) {
  VerifierdbUpdater updater([] { return Error::New("the store cannot be read"); });
  folder_.Write("verifierdb_version", "2");
  EXPECT_TRUE(Is(Update(updater), ErrUpdateEdgeFailed));
  EXPECT_EQ(folder_.Read("verifierdb_version"), "2");
  EXPECT_TRUE(Logged("Updater_2_3 failed, the store cannot be read"));
}

}  // namespace
}  // namespace q9::updater
