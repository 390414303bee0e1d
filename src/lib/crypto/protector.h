// Protector: one secret in its own locked pages that stay inaccessible (no read, no write) except
// inside a short access window. Text forms of the secret are made on demand as further locked
// copies, cached until released, and wiped when released.
//
// A Protector has no lock: users that share one serialise their calls (see MasterKey()).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "crypto/memory.h"

namespace q9::crypto {

class Protector {
 public:
  Protector() = default;
  // Wipes and releases the secret (DestroyProtector). Derived copies are released by their users.
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Moves the secret into locked, inaccessible pages and overwrites `secret` with zeros.
  // An empty secret fails with "alloc without data". When locking or protecting fails the copy is
  // wiped again and the Protector stays empty. Setting a Protector that already holds a secret
  // replaces it; the old pages are wiped and released.
  Error Set(std::span<char> secret);

  [[nodiscard]] bool IsEmpty() const { return passwd_.length == 0; }

  // Views of cached, locked copies: valid until the matching Destroy call (or Destroy()); callers
  // must not modify them. A second call returns the same copy.
  Result<std::string_view> NewString();
  Result<std::string_view> NewBase64String();
  Result<std::string_view> NewRandomKeyString() { return NewBase64String(); }
  // The Base64 text as UTF-16 code units followed by one zero unit (the zero is part of the span).
  Result<std::span<const char16_t>> NewBase64UTF16();

  Error DestroyString();
  Error DestroyBase64String();
  Error DestroyRandomKeyString() { return DestroyBase64String(); }
  Error DestroyBase64UTF16();
  // Releases all three derived copies; the secret itself stays.
  Error Destroy();

  // The access window, for this package's key holders. Outside a window, touching bytes() is a
  // memory-access fault.
  Error allowAccess();
  Error denyAccess();
  // The secret's bytes; readable only between allowAccess() and denyAccess().
  [[nodiscard]] std::string_view bytes() const { return passwd_.text(); }

 private:
  friend void DestroyProtector(Protector& protector);
  Result<Buffer> newBytes();
  Result<Buffer> newBase64Bytes();

  Buffer passwd_;
  Buffer bytePasswd_;
  Buffer base64Passwd_;
  Buffer base64Uint16_;
};

// Wipes and releases the primary buffer and leaves the Protector empty. Failures are logged.
void DestroyProtector(Protector& protector);

}  // namespace q9::crypto
