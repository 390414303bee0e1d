#include "srp/groups.h"

#include <openssl/bn.h>

#include "base/secret.h"

namespace q9::srp {

namespace {

// The moduli of RFC 5054, Appendix A. The 2048-bit one is the group of the sign-in handshake; the
// larger ones are the primes of RFC 3526 (OpenSSL carries them) with generators that are
// primitive roots.
constexpr std::string_view k2048 =
    "0xAC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";

Group makeGroup(std::string_view modulus, uint64_t g, std::string label, int exponent_size) {
  return Group{BigInt(g), NumberFromString(modulus).first, std::move(label), exponent_size};
}

Group makeGroup(BIGNUM* (*rfc3526_prime)(BIGNUM*), uint64_t g, std::string label, int exponent_size) {
  return Group{BigInt(g), BigInt::Adopt(rfc3526_prime(nullptr)), std::move(label), exponent_size};
}

}  // namespace

const std::map<int, Group>& SRPGroups() {
  static const std::map<int, Group> groups = [] {
    std::map<int, Group> m;
    m.emplace(3, makeGroup(k2048, 2, "5054A2048", 27));
    m.emplace(4, makeGroup(BN_get_rfc3526_prime_3072, 5, "5054A3072", 32));
    m.emplace(5, makeGroup(BN_get_rfc3526_prime_4096, 5, "5054A4096", 38));
    m.emplace(6, makeGroup(BN_get_rfc3526_prime_6144, 5, "5054A6144", 43));
    m.emplace(7, makeGroup(BN_get_rfc3526_prime_8192, 19, "5054A8192", 48));
    return m;
  }();
  return groups;
}

std::pair<BigInt, bool> NumberFromString(std::string_view text) {
  // The text may be a verifier: its copies are wiped.
  SecretString digits;
  digits.reserve(text.size() + 1);
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  std::string_view rest = digits.view();
  if (rest.size() >= 2 && rest.substr(0, 2) == "0x") rest.remove_prefix(2);
  if (rest.empty()) return {BigInt(), false};
  for (char c : rest) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {BigInt(), false};
  }
  size_t size = rest.size();
  digits.push_back('\0');  // the reserve above keeps `rest` valid
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, rest.data()) != static_cast<int>(size)) {
    BN_clear_free(bn);
    return {BigInt(), false};
  }
  return {BigInt::Adopt(bn), true};
}

}  // namespace q9::srp
