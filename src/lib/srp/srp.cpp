/*
 * Computes one SHA-256 SRP handshake on a record that caches each value it works out. The factory
 * functions fill in role, group, verifier, multiplier and private exponent, and for a server they
 * compute B at once. The peer's A must then be stored with SetOthersPublic before Key, M and the
 * client proof are asked for, in that order, because each step reads what the earlier one cached
 * and M and the proof do not start the earlier steps themselves. Arithmetic goes through OpenSSL's
 * BIGNUM functions, whose failures become Error values, while a failing hash or random source
 * stops the process.
 */
#include "srp/srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace q9::srp {

namespace {

// Length of a SHA-256 digest, and so of K, M, the client proof and the xor block inside M.
constexpr size_t kHashSize = 32;

struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Throws when allocation fails, so callers pass ctx.get() on without a null check.
Ctx newCtx() {
  Ctx ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// SHA-256 of the parts joined end to end. Most hashes here are the key or derive from it, so
// every one is held as a secret.
SecretString hash(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  SecretString out;
  out.resize(kHashSize);
  unsigned int size = 0;
  // The first failure stays in `ok` and skips the later steps. The return type has no room for an
  // error, so failure ends in abort rather than in a wrong digest.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(md.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(out.data()), &size) == 1;
  if (!ok || size != kHashSize) {
    std::fputs("SHA-256 unavailable\n", stderr);
    std::abort();
  }
  return out;
}

// base^exp mod n; the exponent is a secret, so the constant-time ladder is used for odd moduli.
BigInt modExpSecret(const BigInt& base, const BigInt& exp, const BigInt& n, BN_CTX* ctx) {
  BigInt reduced;
  BigInt result;
  // A copy, because the constant-time flag is set on the number itself and `exp` is const. OpenSSL
  // refuses that flag for an even modulus, hence the test for an odd one.
  BigInt secret = exp;
  if (BN_is_odd(n.get())) BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  if (BN_nnmod(reduced.get(), base.get(), n.get(), ctx) != 1 ||
      BN_mod_exp(result.get(), reduced.get(), secret.get(), n.get(), ctx) != 1) {
    return BigInt();
  }
  return result;
}

int maxInt(std::initializer_list<int> values) { return std::max(values); }

// The moduli of the group table are primes, so for them gcd(X, N) = 1 exactly when X mod N is
// not zero, and the costly gcd (more than a modular exponentiation) can be skipped.
bool hasPrimeModulus(const Group* group) {
  // Compares addresses, not values: a Group copied out of the table is not recognised and gets the
  // full gcd test.
  for (const auto& [key, entry] : SRPGroups()) {
    if (&entry == group) return true;
  }
  return false;
}

}  // namespace

// The larger of the two sizes: group 3 has a nominal 27 bytes and gets 32, while group 5 keeps its
// 38.
int privateExponentLength(const Group& group) { return maxInt({group.ExponentSize, MinSecretBytes}); }

// A zero modulus is refused first, since N - 1 would be negative. `v` is compared without being
// reduced, so for N = 23 the values 2 to 21 pass, and 25 fails although it equals 2 mod 23.
bool IsVerifierValid(const Group& group, const BigInt& v) {
  if (group.n.IsZero()) return false;
  BigInt n_minus_one = group.n;
  if (BN_sub_word(n_minus_one.get(), 1) != 1) return false;
  return BN_cmp(v.get(), BN_value_one()) > 0 && BN_cmp(v.get(), n_minus_one.get()) < 0;
}

bool IsVerifierTextValid(std::string_view hex) {
  auto [v, parsed] = NumberFromString(hex);
  return parsed && IsVerifierValid(SRPGroups().at(kHandshakeGroup), v);
}

// A record without a group still gets an exponent, of 32 bytes; makeB() is the step that then
// reports the missing group.
void SRP::generateMySecret() {
  int length = group_ != nullptr ? privateExponentLength(*group_) : MinSecretBytes;
  SecretString bytes;
  bytes.resize(static_cast<size_t>(length));
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), length) != 1) {
    // Without a random source no handshake can be safe: the service stops.
    std::fprintf(stderr, "Failed to get random bytes: %s\n", "the random source failed");
    std::abort();
  }
  ephemeralPrivate_ = BigInt::FromBytes(bytes.view());
}

// Needs the group, role, v and k in place. For N = 23, g = 5, k = 3, v = 4 and b = 6: k*v = 12,
// g^b mod N = 8, so B = 20.
Error SRP::makeB() {
  if (group_ == nullptr) return Error::New("group not set");
  if (!isServer_) return Error::New("only the server can make B");
  if (v_.IsZero()) return Error::New("v must be known before B can be calculated");
  if (group_->n.IsZero()) return Error::New("something is wrong if modulus is zero");
  if (!IsVerifierValid(*group_, v_)) return Error::New("invalid verifier");
  // An exponent already present is kept: B and the later key must come from the same b, or the
  // client's result will not match.
  if (ephemeralPrivate_.IsZero()) generateMySecret();

  Ctx ctx = newCtx();
  const BigInt& n = group_->n;
  BigInt kv;
  BigInt sum;
  if (BN_mod_mul(kv.get(), k_.get(), v_.get(), n.get(), ctx.get()) != 1) return Error::New("failed to compute k*v");
  BigInt gb = modExpSecret(group_->g, ephemeralPrivate_, n, ctx.get());
  if (BN_mod_add(sum.get(), kv.get(), gb.get(), n.get(), ctx.get()) != 1) return Error::New("failed to compute B");
  ephemeralPublicB_ = std::move(sum);
  return {};
}

// A server whose B is still zero tries again here. The error is dropped, so the caller learns of a
// failure only from the zero.
BigInt SRP::EphemeralPublic() {
  if (!isServer_) return ephemeralPublicA_;
  if (ephemeralPublicB_.IsZero()) (void)makeB();
  return ephemeralPublicB_;
}

// X need not be below N. A multiple of N is refused because such an A would make the premaster
// secret zero whatever the password. With a composite N = 15, X = 10 leaves a remainder but shares
// the factor 5, so the gcd refuses it.
bool SRP::IsPublicValid(const BigInt& x) const {
  if (group_ == nullptr || group_->g.IsZero() || group_->n.IsZero()) return false;
  Ctx ctx = newCtx();
  BigInt rem;
  if (BN_mod(rem.get(), x.get(), group_->n.get(), ctx.get()) != 1 || rem.IsZero()) return false;
  if (hasPrimeModulus(group_)) return true;
  BigInt gcd;
  if (BN_gcd(gcd.get(), x.get(), group_->n.get(), ctx.get()) != 1) return false;
  return BN_is_one(gcd.get()) == 1;
}

// Call this before Key(): storing a valid value does not drop a u or key that is already cached.
Error SRP::SetOthersPublic(const BigInt& x) {
  if (!IsPublicValid(x)) {
    badState_ = true;
    // Key() returns a cached key before it looks at badState_, so the flag alone would not
    // withdraw one.
    key_.clear();
    return Error::New("invalid public exponent");
  }
  if (isServer_) {
    ephemeralPublicA_ = x;
  } else {
    ephemeralPublicB_ = x;
  }
  return {};
}

// Not a pure query: in a bad state it also forgets that u was set.
bool SRP::isUValid() {
  if (!uSet_ || badState_) {
    uSet_ = false;
    return false;
  }
  return !u_.IsZero();
}

Result<BigInt> SRP::calculateU() {
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    uSet_ = false;
    return Error::New("both A and B must be known to calculate u");
  }
  // Shortest forms, not padded to the length of N (unlike RFC 5054).
  u_ = BigInt::FromBytes(hash({ephemeralPublicA_.Bytes(), ephemeralPublicB_.Bytes()}).view());
  uSet_ = true;
  if (u_.IsZero()) return Error::New("u == 0, which is a bad thing");
  return u_;
}

// Only a server record gets a key. For N = 23, v = 4, A = 10, b = 6 and u = 3: v^u mod N = 18,
// times A gives 19, and 19^6 mod N = 2, which is S.
Result<SecretString> SRP::Key() {
  if (!key_.empty()) return key_;
  if (badState_) return Error::New("we've got bad data");
  if (group_ == nullptr) return Error::New("group not set");
  if (group_->n.IsZero()) return Error::New("group has 0 modulus");
  if (!isUValid()) {
    Result<BigInt> u = calculateU();
    if (!u.ok()) return Error::New(fmt::format("failed to calculate u: {}", u.error().message()));
  }
  if (!isUValid()) {
    badState_ = true;
    return Error::New("invalid u");
  }
  if (ephemeralPrivate_.IsZero()) return Error::New("cannot make Key with my ephemeral secret");
  if (!isServer_ || v_.IsZero() || ephemeralPublicA_.IsZero()) return Error::New("not enough is known to create Key");
  // Checked again here, whatever happened to B: a key made with such a verifier proves nothing.
  if (!IsVerifierValid(*group_, v_)) {
    badState_ = true;
    return Error::New("invalid verifier");
  }

  Ctx ctx = newCtx();
  const BigInt& n = group_->n;
  BigInt vu;
  BigInt base;
  if (BN_mod_exp(vu.get(), v_.get(), u_.get(), n.get(), ctx.get()) != 1 ||
      BN_mod_mul(base.get(), vu.get(), ephemeralPublicA_.get(), n.get(), ctx.get()) != 1) {
    return Error::New("not enough is known to create Key");
  }
  // b is the secret exponent, so this step uses modExpSecret; u above is a hash of two public
  // values.
  BigInt s = modExpSecret(base, ephemeralPrivate_, n, ctx.get());
  SecretString key = hash({s.SecretBytes().view()});
  if (key.size() != kHashSize) {
    return Error::New(fmt::format("key size should be {}, but instead is {}", kHashSize, key.size()));
  }
  // Stored only after every step has succeeded, so a failure above leaves key_ empty.
  premasterKey_ = std::move(s);
  key_ = std::move(key);
  return key_;
}

Result<SecretString> SRP::M(std::string_view salt, std::string_view identity) {
  if (!m_.empty()) return m_;
  if (key_.empty()) return Error::New("don't try to prove anything before you have the key");

  SecretString hn = hash({group_->n.Bytes()});
  SecretString hg = hash({group_->g.Bytes()});
  std::string x(kHashSize, '\0');
  for (size_t i = 0; i < kHashSize; ++i) x[i] = static_cast<char>(hn.view()[i] ^ hg.view()[i]);
  // RFC 5054 uses the xor itself here; the sign-in component hashes it once more.
  SecretString hx = hash({x});
  SecretString hi = hash({identity});
  // The salt is hashed as the raw bytes given, whereas the identity enters only through its own
  // hash.
  m_ = hash({hx.view(), hi.view(), salt, ephemeralPublicA_.Bytes(), ephemeralPublicB_.Bytes(), key_.view()});
  return m_;
}

// Covers M, so M() must have been called with the salt and identity first.
Result<SecretString> SRP::ClientProof() {
  if (!cProof_.empty()) return cProof_;
  if (ephemeralPublicA_.IsZero() || m_.empty() || key_.empty()) {
    return Error::New("not enough pieces in place to construct client proof");
  }
  cProof_ = hash({ephemeralPublicA_.Bytes(), m_.view(), key_.view()});
  return cProof_;
}

bool SRP::GoodClientProof(std::string_view proof) {
  Result<SecretString> expected = ClientProof();
  if (!expected.ok()) return false;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (proof.size() != expected->size()) return false;
  return CRYPTO_memcmp(proof.data(), expected->data(), proof.size()) == 0;
}

// `value` is the verifier v for a server and x for a client. A zero `secret` means that one is
// drawn. The record comes back even when B failed, so the caller must check the Error.
std::pair<SRP, Error> newSRPWithSecret(bool isServer, const Group* group, const BigInt& value, const BigInt& k,
                                       const BigInt& secret) {
  SRP srp;
  srp.isServer_ = isServer;
  srp.group_ = group;
  if (isServer) {
    srp.v_ = value;
  } else {
    srp.x_ = value;
  }
  srp.k_ = k;
  srp.ephemeralPrivate_ = secret;
  if (srp.ephemeralPrivate_.IsZero()) srp.generateMySecret();
  Error err;
  if (isServer) err = srp.makeB();
  return {std::move(srp), err};
}

std::pair<SRP, Error> newSRP(bool isServer, const Group* group, const BigInt& value, const BigInt& k) {
  // The zero passed as the secret is what asks for a random exponent.
  return newSRPWithSecret(isServer, group, value, k, BigInt());
}

}  // namespace q9::srp
