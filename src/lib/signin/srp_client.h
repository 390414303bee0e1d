// The sign-in component's side of SRP-6a as the agent expects it: SHA-256, the 2048-bit group of
// RFC 5054 (g = 2), k = H(N ‖ PAD(g)), integers hashed in their shortest big-endian form, and
// M = H(H(H(N) xor H(g)) ‖ H(I) ‖ salt ‖ A ‖ B ‖ K), proof = H(A ‖ M ‖ K).
//
// Written on its own from the client's description of the exchange, so that it checks the
// agent's engine instead of sharing its mistakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "signin/password_method.h"

namespace q9::signin {

// The verifier g^x mod N as hexadecimal text (what the server stores for a user).
Result<std::string> VerifierHex(std::string_view x);

// Shortest big-endian bytes of a hexadecimal number.
Result<std::string> HexToBytes(std::string_view hex);
std::string BytesToHex(std::string_view bytes);

// SHA-256 of `data` (32 bytes).
std::string Sha256(std::string_view data);

// One client exchange. Bytes are shortest big-endian forms. The secret a, the key, M and the proof
// are wiped when the exchange is destroyed.
class SrpClient {
 public:
  SrpClient();
  ~SrpClient();
  SrpClient(const SrpClient&) = delete;
  SrpClient& operator=(const SrpClient&) = delete;

  // Draws a fresh secret a; fails only when the random source does.
  Error Start();
  // A = g^a mod N.
  [[nodiscard]] std::string A() const;
  // From the server's B: the session key K, the expected server value M and the client proof.
  Error Finish(std::string_view x, std::string_view B, std::string_view salt, std::string_view user_id);
  [[nodiscard]] const std::string& Key() const { return key_; }
  [[nodiscard]] const std::string& M() const { return m_; }
  [[nodiscard]] const std::string& Proof() const { return proof_; }

 private:
  struct Numbers;
  std::unique_ptr<Numbers> n_;
  std::string key_;
  std::string m_;
  std::string proof_;
};

}  // namespace q9::signin
