// The SRP groups of RFC 5054, Appendix A, and the multiplier of the sign-in handshake.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "srp/big_int.h"

namespace q9::srp {

struct Group {
  BigInt g;
  BigInt n;
  std::string Label;
  int ExponentSize = 0;  // nominal private exponent length, in bytes
};

// The smallest private exponent, in bytes, whatever a group's nominal size.
inline constexpr int MinSecretBytes = 32;

// Keys 3 to 7: the 2048-, 3072-, 4096-, 6144- and 8192-bit groups. Built on first use, read-only.
const std::map<int, Group>& SRPGroups();

// The multiplier k of the sign-in handshake: H(N || PAD(g)) for group 3, hexadecimal.
inline constexpr std::string_view SRPMultiplier = "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

// Hexadecimal text to a number: every space is dropped, then an optional leading "0x" (lower-case
// x only); the rest must be one or more hexadecimal digits. The flag tells whether it parsed.
std::pair<BigInt, bool> NumberFromString(std::string_view text);

}  // namespace q9::srp
