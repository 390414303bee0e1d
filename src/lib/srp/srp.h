// SRP-6a with SHA-256, server side, as the sign-in component computes it:
//   B = (k*v + g^b) mod N           u = H(bytes(A) || bytes(B))
//   S = (v^u * A)^b mod N           K = H(bytes(S))
//   M = H(H(H(N) xor H(g)) || H(I) || salt || bytes(A) || bytes(B) || K)
//   client proof = H(bytes(A) || M || K)
// bytes(X) is the shortest big-endian form of X: u and the proofs never pad to the length of N.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "srp/big_int.h"
#include "srp/groups.h"

namespace q9::srp {

// One handshake's state. Values are computed once, cached, and never recomputed; once a bad peer
// value or a bad u has been seen the record refuses to make a key for the rest of its life.
// The session key, the proofs and every copy handed out are wiped when released.
class SRP {
 public:
  // The own public value (B for the server); zero when it cannot be computed.
  BigInt EphemeralPublic();
  // False for no group, g zero, X mod N zero, or X sharing a factor with N.
  [[nodiscard]] bool IsPublicValid(const BigInt& x) const;
  // Stores the peer's public value (A for the server).
  Error SetOthersPublic(const BigInt& x);
  // The 32-byte session key K.
  Result<SecretString> Key();
  // The server's proof value M; the first result is returned again whatever the later arguments.
  Result<SecretString> M(std::string_view salt, std::string_view identity);
  // The proof the client must send.
  Result<SecretString> ClientProof();
  // Compares a received client proof in constant time.
  bool GoodClientProof(std::string_view proof);

 private:
  friend std::pair<SRP, Error> newSRP(bool, const Group*, const BigInt&, const BigInt&);
  friend std::pair<SRP, Error> newSRPWithSecret(bool, const Group*, const BigInt&, const BigInt&, const BigInt&);

  void generateMySecret();
  Error makeB();
  bool isUValid();
  Result<BigInt> calculateU();

  const Group* group_ = nullptr;
  BigInt ephemeralPrivate_;
  BigInt ephemeralPublicA_;
  BigInt ephemeralPublicB_;
  BigInt x_;
  BigInt v_;
  BigInt u_;
  bool uSet_ = false;
  BigInt k_;
  BigInt premasterKey_;
  SecretString key_;
  bool isServer_ = false;
  bool badState_ = false;
  [[maybe_unused]] bool isServerProved_ = false;  // client role only
  SecretString m_;
  SecretString cProof_;
};

// A record for one handshake in the given role (server: true) with verifier `value` and
// multiplier `k`. The server's B is computed at once; the record is returned with B's error, if
// any. Draws the private exponent from the system's random source.
std::pair<SRP, Error> newSRP(bool isServer, const Group* group, const BigInt& value, const BigInt& k);

// As newSRP, with a given private exponent instead of a random one (known-answer tests).
std::pair<SRP, Error> newSRPWithSecret(bool isServer, const Group* group, const BigInt& value, const BigInt& k,
                                       const BigInt& secret);

// The length in bytes of the private exponent drawn for `group`.
int privateExponentLength(const Group& group);

// Whether `v` can be a verifier of `group`: 1 < v < N - 1. A verifier of 0 (or any multiple of N)
// makes the premaster secret 0, and 1 or N - 1 (the elements of order one and two) make it
// computable from B; with any of them every password would pass. The moduli are safe primes, so
// every other value has a large order.
[[nodiscard]] bool IsVerifierValid(const Group& group, const BigInt& v);

// The same test for a verifier held as hexadecimal text, against the group of the sign-in
// handshake. Text that does not parse is not a verifier.
[[nodiscard]] bool IsVerifierTextValid(std::string_view hex);

// The group of the sign-in handshake (the 2048-bit group).
inline constexpr int kHandshakeGroup = 3;

}  // namespace q9::srp
