// Owner-only files and folders, and explicit creation modes.
#include "platform/private_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/file_acl.h"
#include "support/temp_data_folder.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;

// The account database root is shared by the whole process, so the fixture sets it for each test
// and TearDown puts the system's own back.
class PrivateAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A throw-away account database, so that the names below mean the same on every machine.
    fs::create_directories(folder_.path("root/etc"));
    std::ofstream(folder_.path("root/etc/passwd")) << "q9svc:x:4242:4242::/:/bin/false\n";
    std::ofstream(folder_.path("root/etc/group")) << "q9grp:x:4343:\n";
    SetAccountDatabaseRoot(folder_.path("root").string());
  }
  void TearDown() override { SetAccountDatabaseRoot("/"); }

  // The order matters. The bits are set after the file is written, so the umask has no say, and
  // the extra entry comes last because changing the bits of a file with an access list would alter
  // its mask.
  std::string Make(const std::string& name, fs::perms perms, const std::string& extra_acl = "") const {
    std::string path = folder_.path(name).string();
    std::ofstream(path) << "secret";
    fs::permissions(path, perms);
    if (!extra_acl.empty()) Grant(path, extra_acl);
    return path;
  }
  // Returns nothing because the ASSERT macros leave by a plain `return`, which does not compile in
  // a function with a result.
  static void Grant(const std::string& path, const std::string& sid) {
    ExplicitAccess access;
    access.AccessPermissions = kGenericRead | kGenericWrite;
    access.Trustee.TrusteeForm = kTrusteeIsSid;
    access.Trustee.Name = sid;
    // Merging into the current list keeps the owner, group and other entries that came from the
    // file's bits.
    Result<AccessList> merged = SetEntriesInAcl({access}, *GetFileDacl(path));
    ASSERT_TRUE(merged.ok());
    ASSERT_FALSE(SetFileDacl(path, kDaclSecurityInformation, *merged));
  }
  static std::string Acl(const std::string& path) { return GetFileDacl(path)->value().text; }
  static unsigned Mode(const std::string& path) {
    // lstat reports on a link itself, not its target. The wide mask keeps the setuid bit in the
    // result, so 04755 must really come down to 0700 and not to 04700.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  q9::testing::TempDataFolder folder_;
};

TEST_F(PrivateAccessTest, FilesLoseGroupAndOtherAndKeepNamedEntries) {
  struct Case {
    const char* name;
    fs::perms perms;
    const char* grant;
    const char* acl_after;
    // On a file with an access list the group bits of the mode show the mask, not the owning
    // group's rights. The shared file therefore reads 0660 although its entry is `group::---`.
    unsigned mode_after;
  };
  const Case cases[] = {
      {"plain", fs::perms(0644), "", "user::rw-,group::---,other::---", 0600},
      {"writable", fs::perms(0666), "", "user::rw-,group::---,other::---", 0600},
      {"setuid", fs::perms(04755), "", "user::rwx,group::---,other::---", 0700},
      // The account the file is shared with keeps its rights; the mask follows them.
      {"shared", fs::perms(0644), "S-1-22-1-4242", "user::rw-,user:4242:rw-,group::---,mask::rw-,other::---", 0660},
  };
  for (const Case& c : cases) {
    std::string path = Make(c.name, c.perms, c.grant);
    Result<bool> first = MakePrivate(path);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
    EXPECT_TRUE(*first) << c.name;
    EXPECT_EQ(Acl(path), c.acl_after) << c.name;
    EXPECT_EQ(Mode(path), c.mode_after) << c.name;
    // The result tells whether something was changed, so a second run on the same file must
    // succeed and report false.
    Result<bool> again = MakePrivate(path);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_FALSE(*again) << c.name << ": nothing left to change";
  }
}

TEST_F(PrivateAccessTest, FoldersLetNamedAccountsOnlyPassThrough) {
  std::string dir = folder_.path("data").string();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  // The unknown name is passed over without failing the call. The known account gets --x, which
  // lets it reach a file whose name it knows but not list the folder.
  Result<bool> changed = MakePrivate(dir, {"q9svc", "q9-no-such-account"});
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Acl(dir), "user::rwx,user:4242:--x,group::---,mask::--x,other::---");
  // Made private again without the account, its passage stays: it was granted on purpose.
  EXPECT_FALSE(*MakePrivate(dir));
  EXPECT_EQ(Acl(dir), "user::rwx,user:4242:--x,group::---,mask::--x,other::---");
}

TEST_F(PrivateAccessTest, LinksAndMissingPathsAreLeftAlone) {
  // The target starts with bits that MakePrivate would tighten, so following the link would be
  // visible as a changed mode.
  std::string target = Make("target", fs::perms(0644));
  std::string link = folder_.path("link").string();
  fs::create_symlink(target, link);
  Result<bool> linked = MakePrivate(link);
  ASSERT_TRUE(linked.ok());
  EXPECT_FALSE(*linked);
  EXPECT_EQ(Mode(target), 0644U) << "the link's target is not the agent's to change";

  Result<bool> missing = MakePrivate(folder_.path("missing").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  // A named pipe is neither a regular file nor a folder. Opening one can block until the other end
  // is opened, so it has to be left alone without an error too.
  ASSERT_EQ(::mkfifo(folder_.path("fifo").c_str(), 0644), 0);
  Result<bool> fifo = MakePrivate(folder_.path("fifo").string());
  ASSERT_TRUE(fifo.ok());
  EXPECT_FALSE(*fifo);
}

// The umask of whoever started the agent never decides who may read its files.
TEST(OpenFileModeTest, CreatedFilesGetExactlyTheGivenBits) {
  q9::testing::TempDataFolder folder;
  // The umask can be read only by setting it, hence the call with 0 whose result is kept for the
  // end of the test.
  const mode_t saved = ::umask(0);
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  // Umask 0 shows that no extra bits appear. With umask 077 the system call alone would turn 0644
  // into 0600, so the requested bits have to be set explicitly after creation.
  const Case cases[] = {{0, 0600}, {0, 0644}, {077, 0644}, {022, 0600}};
  int n = 0;
  for (const Case& c : cases) {
    ::umask(c.umask);
    // A fresh name for each case makes sure that the file is really created, since the mode
    // applies to new files alone.
    std::string path = folder.path("file" + std::to_string(n++)).string();
    Result<File> created = OpenFile(path, kWrite | kCreate | kTruncate, c.mode);
    ASSERT_TRUE(created.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask " << c.umask;
    // Opening an existing file keeps its bits.
    ::chmod(path.c_str(), 0640);
    // Both 0600 and 0644 differ from 0640, so applying the mode to an existing file would show in
    // every case.
    ASSERT_TRUE(OpenFile(path, kWrite | kCreate | kTruncate, c.mode).ok());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
  }
  ::umask(saved);
  // The first case left `file0` behind, so exclusive creation has to fail.
  EXPECT_FALSE(OpenFile(folder.path("file0").string(), kWrite | kCreate | kExclusive, 0600).ok());
}

}  // namespace
}  // namespace q9::platform
