/*
 * Decides whether a package file was signed by the publisher. PublisherKeyFile picks the key file,
 * PublisherKeys::Load reads its PEM blocks into OpenSSL keys, and VerifyPackage maps the package
 * and hands its bytes to Verify, which tries the keys in turn. SignatureUrl stands apart and only
 * derives the address of the signature. OpenSSL keeps its errors in a per-thread queue, so the
 * helpers clear it after their calls and leave no stale entry for later code on the thread.
 */
#include "auto_update/package_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>

#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/system_paths.h"

namespace q9::auto_update {
namespace {

// A key file is a few PEM blocks; anything larger is not one.
constexpr int64_t kMaxKeyFileSize = 64 * 1024;

// The DER bytes of one PEM block with its label.
struct PemBlock {
  std::string label;
  std::string der;
};

// The next PEM block of `bio`; nothing at the end of the text; an error for a damaged block.
Result<std::optional<PemBlock>> NextPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The end of the text is recognised below by the last queued error, so an older entry must not
  // be there to be read in its place.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // OpenSSL reports "no start line" when it finds no further block. That is the normal end of
    // the file, and also what a file without PEM text gives at once; Load then fails because it
    // holds no key.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      return std::optional<PemBlock>();
    }
    return Error::New("damaged PEM block");
  }
  // The DER bytes may contain zeros, so they are copied by length. After the copy the three
  // OpenSSL buffers are freed here; a failed read hands out none.
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemBlock>(std::move(block));
}

// Parses the DER form of a public key and lets only Ed25519 through. The key is owned by the
// shared pointer before the further checks, so the early returns release it.
Result<std::shared_ptr<EVP_PKEY>> Ed25519PublicKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (key == nullptr) return Error::New("unreadable public key");
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  // d2i_PUBKEY moves p past what it parsed. Bytes left behind the key mean the block is more than
  // one key, and it is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("unreadable public key");
  }
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return Error::New("a public key that is not Ed25519");
  return owned;
}

}  // namespace

Result<std::string> PublisherKeyFile() {
  // Under the service manager the environment is not even read, so the variable cannot redirect
  // the service to other keys. An empty variable counts as unset.
  if (!platform::RunByServiceManager()) {
    std::optional<std::string> chosen = platform::GetEnv(kPublisherKeyVariable);
    if (chosen && !chosen->empty()) return *chosen;
  }
  return platform::InstalledPublisherKeyFile();
}

Result<PublisherKeys> PublisherKeys::Load(const std::string& path) {
  auto file = platform::OpenFile(path, platform::kRead, 0);
  if (!file.ok()) return Errorf("publisher key file '{}': {}", path, file.error());
  auto size = file->Size();
  if (!size.ok()) return Errorf("publisher key file '{}': {}", path, size.error());
  // Checked before ReadAll, so an oversized file is refused without being loaded; the small limit
  // also keeps the size within the int that BIO_new_mem_buf takes.
  if (*size > kMaxKeyFileSize) return Errorf("publisher key file '{}': larger than {} bytes", path, kMaxKeyFileSize);
  auto text = file->ReadAll();
  if (!text.ok()) return Errorf("publisher key file '{}': {}", path, text.error());

  // The BIO reads straight from the text without copying it, so the text must outlive it; being
  // declared first, it is destroyed last.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                BIO_free);
  if (!bio) return Errorf("publisher key file '{}': out of memory", path);
  PublisherKeys keys;
  // One bad block fails the whole load, even when good keys came before it; the keys gathered so
  // far are dropped with the local object.
  for (;;) {
    auto block = NextPemBlock(bio.get());
    if (!block.ok()) return Errorf("publisher key file '{}': {}", path, block.error());
    if (!*block) break;
    if ((*block)->label != "PUBLIC KEY") {
      return Errorf("publisher key file '{}': a \"{}\" block, not a public key", path, (*block)->label);
    }
    auto key = Ed25519PublicKey((*block)->der);
    if (!key.ok()) return Errorf("publisher key file '{}': {}", path, key.error());
    keys.keys_.push_back(std::move(*key));
  }
  if (keys.keys_.empty()) return Errorf("publisher key file '{}': no public key", path);
  return keys;
}

bool PublisherKeys::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  for (const auto& key : keys_) {
    // Each key gets a new context, so a failed attempt leaves no state behind for the next key. A
    // failed allocation counts as no match.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest: the whole message goes into one call.
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    if (good) return true;
  }
  return false;
}

// The file is mapped because Ed25519 needs the whole package as one contiguous message. An
// unreadable file and a wrong signature are both refusals, with different texts.
Error VerifyPackage(const PublisherKeys& keys, const std::string& path, std::string_view signature) {
  auto mapped = platform::MappedFile::Open(path);
  if (!mapped.ok()) return Errorf("package '{}' refused: cannot read it ({})", path, mapped.error());
  if (!keys.Verify(mapped->bytes(), signature)) {
    return Errorf("package '{}' refused: its signature is not the publisher's", path);
  }
  return {};
}

std::string SignatureUrl(const std::string& package_url) {
  // The fragment goes first, so that a "?" inside it is not taken for a query: "a.deb#x?y" gives
  // "a.deb.sig". Without a "#", find returns npos and substr keeps everything.
  const std::string without_fragment = package_url.substr(0, package_url.find('#'));
  const size_t query = without_fragment.find('?');
  if (query == std::string::npos) return without_fragment + ".sig";
  return without_fragment.substr(0, query) + ".sig" + without_fragment.substr(query);
}

}  // namespace q9::auto_update
