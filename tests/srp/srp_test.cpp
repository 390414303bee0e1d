/*
 * Runs the server side of SRP against a client built from plain OpenSSL number calls, so agreement
 * on the key, M and the proof means both sides use the same formulas and byte forms. Each
 * SrpExchange test gets a new client and a server record made from that client's verifier. The
 * record is then driven in a fixed order: set A, read B, derive the key, compute M, check the
 * proof. The other tests cover the group table, the hex number parser, and the checks on public
 * values and verifiers.
 */
#include "srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "srp/groups.h"

namespace q9::srp {
namespace {

// --- An independent client, written from the protocol description with raw OpenSSL calls. ---

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn NewBn() { return Bn(BN_new(), BN_free); }
Bn Dup(const BIGNUM* b) { return Bn(BN_dup(b), BN_free); }
// BN_hex2bn allocates the number itself because b starts as null; the returned Bn then owns it.
Bn FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b, BN_free);
}
Bn FromBin(const std::string& s) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr), BN_free);
}
// Gives the shortest big-endian form: no leading zero bytes, and an empty string for zero. The
// hashes over A, B and S depend on this form.
std::string Bin(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
// Big-endian with zeros on the left up to size bytes; the number must fit in that size.
std::string Padded(const BIGNUM* b, size_t size) {
  std::string out(size, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  return out;
}
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}
BigInt ToBigInt(const BIGNUM* b) { return BigInt::FromBytes(Bin(b)); }

// The 2048-bit group of RFC 5054, written out here once more, so the table is checked against an
// independent copy.
constexpr const char* kN2048 =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";

// Members are initialised in declaration order before the constructor body runs, so n, g, x and a
// are ready when k, v and A are computed from them. The Bn members make the struct non-copyable,
// which also keeps ctx from being freed twice.
struct Client {
  Bn n = FromHex(kN2048);
  Bn g = FromHex("02");
  Bn k = NewBn();
  Bn x = FromBin(Random(32));
  Bn v = NewBn();
  Bn a = FromBin(Random(32));
  Bn A = NewBn();
  std::string salt = Random(16);
  std::string identity = "4b0b5e1c-user-id";
  BN_CTX* ctx = BN_CTX_new();

  Client() {
    // Both inputs are hashed at the full width of N, 256 bytes for 2048 bits, so the generator 2
    // goes in as 255 zero bytes and then 02.
    k = FromBin(Sha256(Padded(n.get(), 256) + Padded(g.get(), 256)));
    BN_mod_exp(v.get(), g.get(), x.get(), n.get(), ctx);
    BN_mod_exp(A.get(), g.get(), a.get(), n.get(), ctx);
  }
  ~Client() { BN_CTX_free(ctx); }

  // K = H(bytes(S)), S = (B - k*g^x)^(a + u*x) mod N, u = H(bytes(A) || bytes(B)); A as sent.
  std::string SessionKey(const BIGNUM* sent_a, const BIGNUM* b_pub) const {
    // u is taken over the number really sent, unreduced and without leading zeros. A test can
    // therefore pass a value other than the member A.
    Bn u = FromBin(Sha256(Bin(sent_a) + Bin(b_pub)));
    Bn gx = NewBn(), kgx = NewBn(), base = NewBn(), ux = NewBn(), exp = NewBn(), s = NewBn();
    BN_mod_exp(gx.get(), g.get(), x.get(), n.get(), ctx);
    BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), ctx);
    // The modular subtraction matters because B may be smaller than k*g^x; the result is brought
    // back into 0..N-1. As B = k*v + g^b and v = g^x, what remains is g^b.
    BN_mod_sub(base.get(), b_pub, kgx.get(), n.get(), ctx);
    // The exponent is built with plain multiplication and addition. Exponents may not be reduced
    // modulo N, since powers of g repeat with a period that divides N - 1.
    BN_mul(ux.get(), u.get(), x.get(), ctx);
    BN_add(exp.get(), a.get(), ux.get());
    BN_mod_exp(s.get(), base.get(), exp.get(), n.get(), ctx);
    return Sha256(Bin(s.get()));
  }
  // A arrives as bytes, not as a number, so that tests can try a padded or a reduced form and see
  // that M changes.
  std::string M(const std::string& sent_a_bytes, const BIGNUM* b_pub, const std::string& key,
                const std::string& salt_bytes) const {
    std::string hn = Sha256(Bin(n.get()));
    // Here g is hashed in its shortest form, the single byte 02, unlike in the multiplier k, where
    // it is padded.
    std::string hg = Sha256(Bin(g.get()));
    std::string x(32, '\0');
    for (size_t i = 0; i < 32; ++i) x[i] = static_cast<char>(hn[i] ^ hg[i]);
    return Sha256(Sha256(x) + Sha256(identity) + salt_bytes + sent_a_bytes + Bin(b_pub) + key);
  }
  static std::string Proof(const std::string& sent_a_bytes, const std::string& m, const std::string& key) {
    return Sha256(sent_a_bytes + m + key);
  }
};

// The 2048-bit group, the same N and g that Client uses; the exchange cannot agree with any other
// entry.
const Group* Group3() { return &SRPGroups().at(3); }
BigInt Multiplier() { return NumberFromString(SRPMultiplier).first; }

// --- Groups and constants ---

TEST(SRPGroups, TheFiveGroupsOfRfc5054) {
  struct Row {
    int key;
    const char* label;
    uint64_t g;
    int bits;
    int exponent_size;
    int exponent_length;
  };
  // The last two columns show a floor of 32 bytes for the private exponent: an ExponentSize of 27
  // gives a length of 32, while 38 stays 38.
  const Row rows[] = {{3, "5054A2048", 2, 2048, 27, 32},
                      {4, "5054A3072", 5, 3072, 32, 32},
                      {5, "5054A4096", 5, 4096, 38, 38},
                      {6, "5054A6144", 5, 6144, 43, 43},
                      {7, "5054A8192", 19, 8192, 48, 48}};
  ASSERT_EQ(SRPGroups().size(), 5u);
  for (const Row& row : rows) {
    const Group& group = SRPGroups().at(row.key);
    EXPECT_EQ(group.Label, row.label);
    EXPECT_EQ(group.g, BigInt(row.g)) << row.label;
    EXPECT_EQ(group.n.Bits(), row.bits) << row.label;
    EXPECT_EQ(group.ExponentSize, row.exponent_size) << row.label;
    EXPECT_EQ(privateExponentLength(group), row.exponent_length) << row.label;
  }
}

TEST(SRPGroups, ModuliAreTheKnownSafePrimes) {
  Bn n2048 = FromHex(kN2048);
  EXPECT_EQ(SRPGroups().at(3).n, ToBigInt(n2048.get()));
  BN_CTX* ctx = BN_CTX_new();
  Bn q = Dup(n2048.get());
  // N is odd, so shifting right by one bit gives q = (N - 1) / 2. N is a safe prime when both N
  // and q are prime, which leaves only subgroups of order 1, 2, q and 2q.
  BN_rshift1(q.get(), q.get());
  EXPECT_EQ(BN_check_prime(n2048.get(), ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
  BN_CTX_free(ctx);

  // The larger groups use the primes of RFC 3526.
  BIGNUM* (*const modp[])(BIGNUM*) = {BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096, BN_get_rfc3526_prime_6144,
                                      BN_get_rfc3526_prime_8192};
  for (int key = 4; key <= 7; ++key) {
    // Given a null argument, these OpenSSL functions allocate a new number, which Bn then frees.
    // Key 4 maps to index 0 of the array.
    Bn prime(modp[key - 4](nullptr), BN_free);
    EXPECT_EQ(SRPGroups().at(key).n, ToBigInt(prime.get())) << key;
  }
}

TEST(SRPMultiplier, IsTheHashOfNAndThePaddedGenerator) {
  Bn n = FromHex(kN2048);
  std::string padded_g(256, '\0');
  padded_g[255] = 2;
  BigInt expected = BigInt::FromBytes(Sha256(Bin(n.get()) + padded_g));
  // A full SHA-256 digest has 64 hex digits and this text has 63 characters, so the comparison
  // that follows is between numbers, where a leading zero digit does not count.
  EXPECT_EQ(SRPMultiplier.size(), 63u);
  EXPECT_EQ(Multiplier(), expected);
  // Hashing g as one byte gives another multiplier, and a client that skipped the padding would
  // never agree on a key.
  EXPECT_NE(Multiplier(), BigInt::FromBytes(Sha256(Bin(n.get()) + std::string(1, '\x02'))));
}

TEST(NumberFromString, ParsesHexadecimalText) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Spaces are dropped wherever they stand, so " 1 2 " is 0x12, but a tab is refused. One
  // lower-case 0x prefix is allowed, and at least one digit must remain after it. Signs are
  // refused, so a parsed number is never negative.
  const Case cases[] = {
      {"0x0a 0b", true, 0xa0b}, {"0X0a", false, 0},    {"ff", true, 255}, {"00ff", true, 255},
      {"0xFF", true, 255},      {" 1 2 ", true, 0x12}, {"", false, 0},    {"0x", false, 0},
      {"   ", false, 0},        {"0xg1", false, 0},    {"x0a", false, 0}, {"0x0x1", false, 0},
      {"-1", false, 0},         {"1\t2", false, 0},    {"0", true, 0},    {"+1", false, 0},
  };
  for (const Case& c : cases) {
    auto [value, ok] = NumberFromString(c.text);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, BigInt(c.value)) << '"' << c.text << '"';
    }
  }
}

// --- The exchange ---

class SrpExchange : public ::testing::Test {
 protected:
  // The server learns only v, never x. One test also calls this by hand to replace a record that
  // has gone bad, while client_ keeps its values.
  void SetUp() override {
    auto [srp, err] = newSRP(true, Group3(), ToBigInt(client_.v.get()), Multiplier());
    ASSERT_FALSE(err) << err.message();
    srp_ = std::make_unique<SRP>(std::move(srp));
  }
  Client client_;
  std::unique_ptr<SRP> srp_;
};

TEST_F(SrpExchange, ServerAndClientAgree) {
  // SetOthersPublic returns an error that is true on failure, so ASSERT_FALSE here means that A
  // was accepted.
  ASSERT_FALSE(srp_->SetOthersPublic(ToBigInt(client_.A.get())));
  BigInt b_pub = srp_->EphemeralPublic();
  ASSERT_FALSE(b_pub.IsZero());
  Bn b_bn = FromBin(b_pub.Bytes());

  // The key has to be derived before M, and M before the proof, because each is an input of the
  // next.
  Result<SecretString> key = srp_->Key();
  ASSERT_TRUE(key.ok()) << key.error().message();
  std::string client_key = client_.SessionKey(client_.A.get(), b_bn.get());
  EXPECT_EQ(*key, client_key);
  EXPECT_EQ(key->size(), 32u);

  Result<SecretString> m = srp_->M(client_.salt, client_.identity);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::string client_m = client_.M(Bin(client_.A.get()), b_bn.get(), client_key, client_.salt);
  EXPECT_EQ(*m, client_m);

  std::string proof = Client::Proof(Bin(client_.A.get()), client_m, client_key);
  EXPECT_TRUE(srp_->GoodClientProof(proof));
  // Asking for the key again after the proof gives the same bytes.
  EXPECT_EQ(*srp_->Key(), client_key);
}

TEST_F(SrpExchange, PublicValuesThatAreZeroModNAreRefusedForGood) {
  Bn n = FromHex(kN2048);
  Bn two_n = NewBn();
  BN_lshift1(two_n.get(), n.get());
  Bn zero = NewBn();
  // 0, N and 2N are all zero modulo N. Such an A would make S zero for any password, so the check
  // must work on the remainder and not only compare with 0.
  for (const BIGNUM* bad : {zero.get(), n.get(), two_n.get()}) {
    // A refusal stays with the record, so each bad value needs a new one; otherwise the second and
    // third rounds would pass because of the first.
    SetUp();
    Error err = srp_->SetOthersPublic(ToBigInt(bad));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid public exponent");
    Result<SecretString> key = srp_->Key();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "we've got bad data");
    // Sticky: a valid A afterwards does not repair the record.
    EXPECT_FALSE(srp_->SetOthersPublic(ToBigInt(client_.A.get())));
    // The second SetOthersPublic reports no error, so its result alone does not say that the
    // record is usable; Key still refuses.
    EXPECT_EQ(srp_->Key().error().message(), "we've got bad data");
  }
}

TEST_F(SrpExchange, ANPlusOneIsAcceptedAndHashedUnreduced) {
  // A client that sends N + 1 (congruent to g^0) with a = 0.
  Bn n = FromHex(kN2048);
  Bn n1 = Dup(n.get());
  BN_add_word(n1.get(), 1);
  // N + 1 is 1 modulo N, which equals g^0, so the client's secret must be 0 for SessionKey to
  // reach the server's S.
  BN_zero(client_.a.get());
  ASSERT_FALSE(srp_->SetOthersPublic(ToBigInt(n1.get())));
  Bn b_bn = FromBin(srp_->EphemeralPublic().Bytes());

  Result<SecretString> key = srp_->Key();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, client_.SessionKey(n1.get(), b_bn.get()));
  Bn one = FromHex("01");
  // The bytes 01 stand for the same residue but hash to another u. A server that reduced A before
  // hashing would produce this key instead.
  EXPECT_NE(*key, client_.SessionKey(one.get(), b_bn.get()));

  std::string m(srp_->M(client_.salt, client_.identity)->view());
  const std::string k(key->view());
  EXPECT_EQ(m, client_.M(Bin(n1.get()), b_bn.get(), k, client_.salt));
  EXPECT_TRUE(srp_->GoodClientProof(Client::Proof(Bin(n1.get()), m, k)));
  // M and k are the right ones here; only the form of A inside the proof differs, and that is
  // enough to refuse it.
  EXPECT_FALSE(srp_->GoodClientProof(Client::Proof(Bin(one.get()), m, k)));
}

TEST_F(SrpExchange, LeadingZeroBytesOfAAreNotPartOfItsForm) {
  // Find a client value whose shortest form is shorter than N, then send it padded.
  while (BN_num_bytes(client_.A.get()) == 256) {
    // a and A must change together, or SessionKey would use a secret that does not belong to A.
    // The verifier is untouched, so the record from SetUp stays valid. N starts with the byte AC
    // (172), so roughly one draw in 172 gives an A shorter than 256 bytes and ends the loop.
    client_.a = FromBin(Random(32));
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(client_.A.get(), client_.g.get(), client_.a.get(), client_.n.get(), ctx);
    BN_CTX_free(ctx);
  }
  std::string padded = Padded(client_.A.get(), 256);
  // Confirms that the padded form really starts with a zero byte; without one the test would prove
  // nothing.
  ASSERT_EQ(padded[0], '\0');
  ASSERT_FALSE(srp_->SetOthersPublic(BigInt::FromBytes(padded)));
  Bn b_bn = FromBin(srp_->EphemeralPublic().Bytes());

  std::string key(srp_->Key()->view());
  EXPECT_EQ(key, client_.SessionKey(client_.A.get(), b_bn.get()));
  std::string m(srp_->M(client_.salt, client_.identity)->view());
  EXPECT_EQ(m, client_.M(Bin(client_.A.get()), b_bn.get(), key, client_.salt));
  // A client that hashed the 256 bytes as sent would compute another M: the server goes through a
  // number, which drops the leading zero.
  EXPECT_NE(m, client_.M(padded, b_bn.get(), key, client_.salt));
  EXPECT_TRUE(srp_->GoodClientProof(Client::Proof(Bin(client_.A.get()), m, key)));
}

TEST_F(SrpExchange, ASaltWrittenWithLeadingZerosLosesThem) {
  auto [salt_value, ok] = NumberFromString("00ff10");
  ASSERT_TRUE(ok);
  // The text is read as the number 0xff10, whose byte form has two bytes, not three. The client
  // must hash the salt in this shortened form too.
  std::string salt = salt_value.Bytes();
  EXPECT_EQ(salt, std::string("\xff\x10"));

  ASSERT_FALSE(srp_->SetOthersPublic(ToBigInt(client_.A.get())));
  Bn b_bn = FromBin(srp_->EphemeralPublic().Bytes());
  std::string key(srp_->Key()->view());
  std::string m(srp_->M(salt, client_.identity)->view());
  EXPECT_EQ(m, client_.M(Bin(client_.A.get()), b_bn.get(), key, std::string("\xff\x10")));
  // The explicit length is needed because the literal starts with a NUL byte and would otherwise
  // be an empty string.
  EXPECT_NE(m, client_.M(Bin(client_.A.get()), b_bn.get(), key, std::string("\x00\xff\x10", 3)));
}

TEST_F(SrpExchange, MIsComputedOnce) {
  ASSERT_FALSE(srp_->SetOthersPublic(ToBigInt(client_.A.get())));
  ASSERT_TRUE(srp_->Key().ok());
  std::string first(srp_->M(client_.salt, client_.identity)->view());
  // The second call returns the stored value and ignores its arguments, so the first salt and
  // identity given to a record are final.
  EXPECT_EQ(*srp_->M("other salt", "other identity"), first);
}

TEST_F(SrpExchange, WrongProofsAreRefused) {
  ASSERT_FALSE(srp_->SetOthersPublic(ToBigInt(client_.A.get())));
  Bn b_bn = FromBin(srp_->EphemeralPublic().Bytes());
  std::string key = client_.SessionKey(client_.A.get(), b_bn.get());
  // This call also moves the record on: M fails until the key has been derived.
  ASSERT_EQ(*srp_->Key(), key);
  std::string m(srp_->M(client_.salt, client_.identity)->view());
  std::string proof = Client::Proof(Bin(client_.A.get()), m, key);

  EXPECT_FALSE(srp_->GoodClientProof(proof.substr(0, 31)));
  // An added NUL byte catches a comparison that stops at a terminator or checks only the first 32
  // bytes.
  EXPECT_FALSE(srp_->GoodClientProof(proof + '\0'));
  EXPECT_FALSE(srp_->GoodClientProof(""));
  // A step of 37 gives bits 0, 37, 74, 111, 148, 185 and 222, which touch different bytes and
  // mostly different positions in them; bit 37, for instance, is bit 5 of byte 4.
  for (size_t bit = 0; bit < 256; bit += 37) {
    std::string flipped = proof;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(srp_->GoodClientProof(flipped)) << bit;
  }
  // The earlier refusals leave the record unchanged, so the right proof still passes.
  EXPECT_TRUE(srp_->GoodClientProof(proof));
}

TEST_F(SrpExchange, StepsOutOfOrderFail) {
  Result<SecretString> m = srp_->M(client_.salt, client_.identity);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "don't try to prove anything before you have the key");
  EXPECT_EQ(srp_->ClientProof().error().message(), "not enough pieces in place to construct client proof");
  // A proof of the right length made of zeros must not match while no proof has been computed.
  EXPECT_FALSE(srp_->GoodClientProof(std::string(32, '\0')));
  // B already exists from construction, so what is missing for u is A.
  Result<SecretString> key = srp_->Key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "failed to calculate u: both A and B must be known to calculate u");
}

TEST(IsPublicValid, ValuesSharingAFactorWithTheModulusAreRefused) {
  // With N = 15 = 3 * 5 a value can share a factor with the modulus without being a multiple of
  // it, which cannot happen with a prime N. 9 is refused because gcd(9, 15) = 3, while 14 and 16
  // have gcd 1 and pass.
  Group composite{BigInt(2), BigInt(15), "composite", 1};
  auto [srp, err] = newSRP(true, &composite, BigInt(4), BigInt(3));
  ASSERT_FALSE(err) << err.message();
  const std::pair<uint64_t, bool> cases[] = {{0, false}, {1, true},  {2, true},   {3, false}, {5, false},
                                             {9, false}, {14, true}, {15, false}, {16, true}, {30, false}};
  for (auto [x, valid] : cases) EXPECT_EQ(srp.IsPublicValid(BigInt(x)), valid) << x;

  auto [real, real_err] = newSRP(true, Group3(), BigInt(4), Multiplier());
  ASSERT_FALSE(real_err);
  Bn n = FromHex(kN2048);
  Bn n_plus_2 = Dup(n.get());
  BN_add_word(n_plus_2.get(), 2);
  EXPECT_TRUE(real.IsPublicValid(ToBigInt(n_plus_2.get())));
  EXPECT_TRUE(real.IsPublicValid(BigInt(1)));
  EXPECT_FALSE(real.IsPublicValid(ToBigInt(n.get())));

  // 2 passed above with the same modulus, so the refusal here comes from the zero generator alone.
  Group no_generator{BigInt(), BigInt(15), "no g", 1};
  auto [no_g, no_g_err] = newSRP(true, &no_generator, BigInt(4), BigInt(3));
  EXPECT_FALSE(no_g.IsPublicValid(BigInt(2)));
}

// --- Construction failures ---

TEST(NewSRP, ReportsWhyBCannotBeMade) {
  Group zero_modulus{BigInt(2), BigInt(), "zero", 27};
  struct Case {
    bool server;
    const Group* group;
    BigInt v;
    const char* error;
  };
  // Each failing row has one missing or zero input. The client row also shows that the group is
  // not used to make a B when server is false.
  const Case cases[] = {
      {true, nullptr, BigInt(5), "group not set"},
      {false, Group3(), BigInt(5), nullptr},  // a client makes no B
      {true, Group3(), BigInt(), "v must be known before B can be calculated"},
      {true, &zero_modulus, BigInt(5), "something is wrong if modulus is zero"},
  };
  for (const Case& c : cases) {
    auto [srp, err] = newSRP(c.server, c.group, c.v, Multiplier());
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // A record is returned along with the error; its B stays zero, so there is no public value
      // to send.
      EXPECT_EQ(err.message(), c.error);
      if (c.server) {
        EXPECT_TRUE(srp.EphemeralPublic().IsZero());
      }
    }
  }
}

// A verifier whose powers an attacker can predict without the password (0 or a multiple of N
// gives S = 0; 1 and N - 1 give S = A^b up to sign, which the attacker computes as (B - k*v)^a)
// must never yield a session key: with it any password would pass.
TEST(NewSRP, VerifiersThatLetAnyPasswordThroughAreRefused) {
  Bn n = FromHex(kN2048);
  Bn one = NewBn(), two = NewBn(), n_minus_1 = NewBn(), n_minus_2 = NewBn(), n_plus_1 = NewBn(), two_n = NewBn();
  BN_one(one.get());
  BN_set_word(two.get(), 2);
  BN_sub(n_minus_1.get(), n.get(), one.get());
  BN_sub(n_minus_2.get(), n_minus_1.get(), one.get());
  BN_add(n_plus_1.get(), n.get(), one.get());
  BN_lshift1(two_n.get(), n.get());
  struct Case {
    const char* what;
    const BIGNUM* v;
    bool valid;
  };
  // The refused values are 0, 1 or -1 modulo N: N + 1 counts as 1 and 2N as 0, so the check must
  // reduce first. 2 and N - 2 are the nearest accepted neighbours and fix the exact border.
  const Case cases[] = {
      {"1", one.get(), false},          {"N - 1", n_minus_1.get(), false}, {"N", n.get(), false},
      {"N + 1", n_plus_1.get(), false}, {"2N", two_n.get(), false},        {"2", two.get(), true},
      {"N - 2", n_minus_2.get(), true},
  };
  Client client;
  for (const Case& c : cases) {
    EXPECT_EQ(IsVerifierValid(*Group3(), ToBigInt(c.v)), c.valid) << c.what;
    // The text check must agree with the number check for the same value written in hex.
    EXPECT_EQ(IsVerifierTextValid(ToBigInt(c.v).Hex()), c.valid) << c.what;
    auto [srp, err] = newSRP(true, Group3(), ToBigInt(c.v), Multiplier());
    // A is a good value and is accepted even by a record whose construction failed. Key must then
    // still refuse, which protects a caller that overlooked the construction error.
    ASSERT_FALSE(srp.SetOthersPublic(ToBigInt(client.A.get()))) << c.what;
    Result<SecretString> key = srp.Key();
    if (c.valid) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
      EXPECT_TRUE(key.ok()) << c.what;
    } else {
      EXPECT_EQ(err.message(), "invalid verifier") << c.what;
      EXPECT_TRUE(srp.EphemeralPublic().IsZero()) << c.what;
      EXPECT_FALSE(key.ok()) << c.what << " made a session key";
    }
  }
  EXPECT_FALSE(IsVerifierTextValid(""));
  EXPECT_FALSE(IsVerifierTextValid("not hex"));
  // "0" parses correctly, unlike the two texts before it, and is refused for its value.
  EXPECT_FALSE(IsVerifierTextValid("0"));
}

// Where the rules coincide with RFC 5054 (B = k*v + g^b mod N), its Appendix B vector holds.
TEST(NewSRP, ServerPublicValueMatchesRfc5054AppendixB) {
  Group g1024{BigInt(2),
              NumberFromString("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3"
                               "383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D49"
                               "82559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B"
                               "9FC61D2FC0EB06E3")
                  .first,
              "1024", 32};
  // This k is 40 hex digits, 160 bits, and so is not the SHA-256 multiplier used elsewhere; it has
  // to be passed in for the vector to hold.
  BigInt k = NumberFromString("7556AA045AEF2CDD07ABAF0F665C3E818913186F").first;
  BigInt v = NumberFromString(
                 "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59"
                 "F105B4787E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04"
                 "E058AD51CC72BFC9033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB")
                 .first;
  BigInt b = NumberFromString("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20").first;
  BigInt expected =
      NumberFromString(
          "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9"
          "B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A"
          "00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58")
          .first;
  // The secret b is given instead of drawn at random, which makes B = k*v + g^b mod N a fixed
  // number that can be compared.
  auto [srp, err] = newSRPWithSecret(true, &g1024, v, k, b);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(srp.EphemeralPublic(), expected);
}

}  // namespace
}  // namespace q9::srp
