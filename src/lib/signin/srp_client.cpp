// OpenSSL supplies the RFC 5054 group constants through its (deprecated) SRP header.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "signin/srp_client.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/srp.h>

#include <array>
#include <initializer_list>

#include "base/secret.h"

namespace q9::signin {

// Named (not anonymous) so that SrpClient::Numbers may hold these types.
namespace bn_detail {
// BN_clear_free zeroes the number before releasing it, so the secret a, x, S and the exponents
// leave no copy behind in freed memory.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
}  // namespace bn_detail
using Bn = std::unique_ptr<BIGNUM, bn_detail::BnFree>;

namespace {
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

Bn NewBn() { return Bn(BN_new()); }

Bn FromBytes(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// BN_num_bytes counts no leading zero bytes, so this yields the shortest big-endian form that the
// hashes below need; zero becomes an empty string.
std::string ToBytes(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// SHA-256 of the parts one after another, without joining them into a copy (they may be secret).
std::string Sha256Of(std::initializer_list<std::string_view> parts) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Once a step fails, `ok` short-circuits the later calls, so a null ctx is never passed to
  // EVP_DigestUpdate.
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.clear();  // an empty digest never matches a proof
  return out;
}

// Borrowed pointers to OpenSSL's built-in constants: a Group owns nothing, may be copied freely,
// and its numbers must not be freed.
struct Group {
  const BIGNUM* N;
  const BIGNUM* g;
};

Group Group2048() {
  const SRP_gN* gn = SRP_get_default_gN("2048");
  return Group{gn->N, gn->g};
}

// k = H(N ‖ PAD(g)), g padded to the length of N.
Bn Multiplier(const Group& grp) {
  std::string n = ToBytes(grp.N);
  std::string g(n.size(), '\0');
  // The length is fixed by N, not by g: for the 2048-bit group, g = 2 becomes 255 zero bytes and a
  // 2, so the hash covers 512 bytes. ToBytes would give one byte and a different k.
  BN_bn2binpad(grp.g, reinterpret_cast<unsigned char*>(g.data()), static_cast<int>(g.size()));
  return FromBytes(Sha256(n + g));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> HexToBytes(std::string_view hex) {
  if (hex.empty()) return Error::New("empty hexadecimal number");
  std::string out;
  // With an odd number of digits the first one stands alone as a low nibble, which leaves whole
  // pairs for the loop: "abc" gives 0x0a, then 0xbc. This also keeps hex[i + 1] in range.
  size_t i = hex.size() % 2;
  if (i == 1) {
    int v = HexValue(hex[0]);
    if (v < 0) return Errorf("invalid hexadecimal text {}", hex);
    out.push_back(static_cast<char>(v));
  }
  for (; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("invalid hexadecimal text {}", hex);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Leading zero bytes go, to match what ToBytes produces for the same number: "000a" gives the
  // single byte 0x0a, and "00" gives an empty string, not an error.
  size_t first = out.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before kDigits. Each byte
  // gives two digits, so 0x0a is written "0a".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> VerifierHex(std::string_view x) {
  Group grp = Group2048();
  BnCtx ctx(BN_CTX_new());
  Bn bx = FromBytes(x);
  Bn v = NewBn();
  if (!ctx || !bx || !v || BN_mod_exp(v.get(), grp.g, bx.get(), grp.N, ctx.get()) != 1) {
    return Error::New("cannot compute the verifier");
  }
  return BytesToHex(ToBytes(v.get()));
}

// Both are null until Start fills them; A() and Finish test A to tell whether Start has run. The
// type is complete only in this source, which is why the constructor and destructor are defined
// here too.
struct SrpClient::Numbers {
  Bn a;
  Bn A;
};

SrpClient::SrpClient() : n_(std::make_unique<Numbers>()) {}
// Only the strings need wiping by hand; a is cleared by BnFree when n_ is destroyed afterwards.
SrpClient::~SrpClient() {
  WipeString(key_);
  WipeString(m_);
  WipeString(proof_);
}

Error SrpClient::Start() {
  Group grp = Group2048();
  std::array<unsigned char, 32> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return Error::New("random source failed");
  n_->a = FromBytes(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  // The BIGNUM holds its own copy of the bytes, so the stack copy is wiped at once, before any of
  // the error returns below.
  OPENSSL_cleanse(secret.data(), secret.size());
  n_->A = NewBn();
  BnCtx ctx(BN_CTX_new());
  if (!ctx || !n_->a || !n_->A || BN_mod_exp(n_->A.get(), grp.g, n_->a.get(), grp.N, ctx.get()) != 1) {
    return Error::New("cannot compute A");
  }
  return {};
}

std::string SrpClient::A() const { return n_->A ? ToBytes(n_->A.get()) : std::string(); }

// Must follow Start, with the same a that produced the A sent to the server. It derives S, then K
// = H(S), then M over K, then the proof over M, so the order of these steps is fixed. Key, M and
// Proof are meaningful only after a return without error.
Error SrpClient::Finish(std::string_view x, std::string_view B, std::string_view salt, std::string_view user_id) {
  if (!n_->A) return Error::New("Start was not called");
  Group grp = Group2048();
  BnCtx ctx(BN_CTX_new());
  Bn bB = FromBytes(B);
  Bn bx = FromBytes(x);
  Bn k = Multiplier(grp);
  if (!ctx || !bB || !bx || !k) return Error::New("out of memory");
  // SRP-6a's client aborts on B = 0 mod N (and on u = 0 below): either would let the server fix S.
  Bn b_mod = NewBn();
  // Testing B itself for zero is not enough: B = N or 2N is a nonzero number that still reduces to
  // 0.
  if (!b_mod || BN_nnmod(b_mod.get(), bB.get(), grp.N, ctx.get()) != 1) return Error::New("out of memory");
  if (BN_is_zero(b_mod.get())) return Error::New("the server sent no B");
  std::string a_bytes = ToBytes(n_->A.get());
  // Strips leading zeros so that B is hashed in the same form as A. For an all-zero string
  // find_first_not_of returns npos, which std::min turns into B.size(); substr would throw on
  // npos.
  std::string b_bytes(B.substr(std::min(B.find_first_not_of('\0'), B.size())));
  Bn u = FromBytes(Sha256(a_bytes + b_bytes));
  if (u && BN_is_zero(u.get())) return Error::New("the server's B gives u = 0");
  // S = (B - k g^x)^(a + u x) mod N, the base reduced into [0, N).
  Bn gx = NewBn(), kgx = NewBn(), base = NewBn(), ux = NewBn(), exp = NewBn(), S = NewBn();
  // BN_mod_sub brings a negative difference back into range: with N = 23, B = 3 and k g^x = 10,
  // the base is 16, not -7. The exponent a + u x is left unreduced, since exponents do not repeat
  // modulo N.
  if (!u || !gx || !kgx || !base || !ux || !exp || !S || BN_mod_exp(gx.get(), grp.g, bx.get(), grp.N, ctx.get()) != 1 ||
      BN_mod_mul(kgx.get(), k.get(), gx.get(), grp.N, ctx.get()) != 1 ||
      BN_mod_sub(base.get(), bB.get(), kgx.get(), grp.N, ctx.get()) != 1 ||
      BN_mul(ux.get(), u.get(), bx.get(), ctx.get()) != 1 || BN_add(exp.get(), n_->a.get(), ux.get()) != 1 ||
      BN_mod_exp(S.get(), base.get(), exp.get(), grp.N, ctx.get()) != 1) {
    return Error::New("cannot compute the premaster secret");
  }
  std::string premaster = ToBytes(S.get());
  key_ = Sha256(premaster);
  WipeString(premaster);
  std::string hn = Sha256(ToBytes(grp.N));
  std::string hg = Sha256(ToBytes(grp.g));
  std::string hx(hn.size(), '\0');
  for (size_t i = 0; i < hn.size(); ++i) hx[i] = static_cast<char>(hn[i] ^ hg[i]);
  std::string salt_bytes(salt.substr(std::min(salt.find_first_not_of('\0'), salt.size())));
  // The temporary digests live until the end of the full expression, so the views in the list stay
  // valid during the call. The order of the parts is part of the protocol, and a change to it
  // makes the two sides disagree on M.
  m_ = Sha256Of({Sha256(hx), Sha256(user_id), salt_bytes, a_bytes, b_bytes, key_});
  proof_ = Sha256Of({a_bytes, m_, key_});
  if (m_.empty() || proof_.empty()) return Error::New("cannot compute the proofs");
  return {};
}

}  // namespace q9::signin
