// The agent on a system installed from the package: the start-up steps that install the local
// accounts and open the verifier store, run against a throw-away root that dpkg --root installed
// the package into (named by Q9_INSTALLED_ROOT; deb_package_test.sh sets it). The new store is
// shared with the service account the package made in that root: an access entry for its uid
// and the record of its certificate. Without such a root the test is skipped.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/verifier_db.h"
#include "platform/cert_store.h"
#include "platform/file_acl.h"
#include "support/scoped_env.h"
#include "user/local_accounts/local_accounts.h"

namespace q9 {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The uid of `name` in the passwd file at `path`, or empty.
std::string UidIn(const fs::path& path, const std::string& name) {
  std::istringstream lines(ReadText(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    size_t second = line.find(':', name.size() + 1);
    size_t third = line.find(':', second + 1);
    if (second == std::string::npos || third == std::string::npos) return {};
    return line.substr(second + 1, third - second - 1);
  }
  return {};
}

std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST(InstalledRoot, NewVerifierStoreIsSharedWithThePackagesServiceAccount) {
  const char* installed = std::getenv("Q9_INSTALLED_ROOT");
  if (installed == nullptr || *installed == '\0') GTEST_SKIP() << "no installed root (run by deb_package_test.sh)";
  const fs::path root = installed;
  const std::string account(db::kProxyAccount);
  const std::string uid = UidIn(root / "etc/passwd", account);
  ASSERT_FALSE(uid.empty()) << "the package made no " << account << " in " << root / "etc/passwd";
  const fs::path cert = root / "etc/velistra/certstore/TrustedPeople" / (account + ".pem");
  const std::string der = PemToDer(ReadText(cert));
  ASSERT_FALSE(der.empty()) << "no certificate at " << cert;

  // The installed system's paths, below the throw-away root.
  testing::ScopedEnv data("Q9_PROGRAMDATA", (root / "var/lib").string());
  testing::ScopedEnv certs("Q9_CERT_STORE_DIR", (root / "etc/velistra/certstore").string());
  const fs::path folder = root / "var/lib/Velistra/Q9IdentityAgent";
  ASSERT_TRUE(fs::is_directory(folder / "data")) << "the package made no data folder";
  // The accounts are the root's, as an administrator points the agent at them.
  std::ofstream(folder / "linux_accounts_root") << root.string();
  user::InstallLocalAccounts();

  Error err = db::GetVerifierDb().Init();
  ASSERT_FALSE(err) << err.message();
  db::GetVerifierDb().Close();
  platform::SetAccountDatabaseRoot("/");

  const std::string store = (folder / "data/verifier.db").string();
  auto acl = platform::GetFileDacl(store);
  ASSERT_TRUE(acl.ok() && acl->has_value());
  EXPECT_NE(acl->value().text.find("user:" + uid + ":rw-"), std::string::npos) << acl->value().text;
  auto users = platform::QueryUsersOnEncryptedFile(store);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->PUsers.size(), 1U);
  EXPECT_EQ(users->PUsers[0].PUserSid, "S-1-22-1-" + uid);
  EXPECT_EQ(users->PUsers[0].PCertBlob.PbData, der);
}

}  // namespace
}  // namespace q9
