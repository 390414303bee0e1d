// Secrets for the Protector tests and the filling of a Protector.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/protector.h"

namespace q9::crypto {

inline std::string Secret(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

// Fills a Protector with a copy of `secret`.
inline void Fill(Protector& p, const std::string& secret) {
  std::string copy = secret;
  ASSERT_FALSE(p.Set(copy));
}

}  // namespace q9::crypto
