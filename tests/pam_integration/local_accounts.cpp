// The module signs in only names that are accounts of this machine. The whole test program runs in
// a private mount namespace of its own, made before any test starts (the process has one thread
// then), in which /etc/passwd is a copy of the machine's with the test's people added; the
// machine's own file is never changed, and the copy ends with the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace q9::testing {
namespace {

// The people of the PAM tests that have an account here; "nobody-known" deliberately has none.
constexpr const char* kPeople[] = {"alice", "bob", "carol", "eve", "uDisabled", "mallory", "guest"};

class PrivateAccounts final : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "no private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    std::ostringstream text;
    text << std::ifstream("/etc/passwd").rdbuf();
    uid_t uid = 62000;
    for (const char* name : kPeople) {
      if (::getpwnam(name) != nullptr) continue;
      while (::getpwuid(uid) != nullptr) ++uid;
      text << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
      ++uid;
    }
    std::string copy = (std::filesystem::temp_directory_path() / "q9-pam-passwd-XXXXXX").string();
    int fd = ::mkstemp(copy.data());
    ASSERT_GE(fd, 0);
    std::string content = text.str();
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, 0644);
    ::close(fd);
    copy_ = copy;
    // The copy stays in place while it is mounted: a mount over a file that is gone refuses the
    // further mounts that tests make in namespaces of their own.
    ASSERT_EQ(::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (copy_.empty()) return;
    ::umount2("/etc/passwd", MNT_DETACH);
    std::filesystem::remove(copy_);
  }

 private:
  std::string copy_;
};

[[maybe_unused]] auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateAccounts);

}  // namespace
}  // namespace q9::testing
