#include "crypto/protector.h"

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/log.h"
#include "platform/protected_memory.h"

namespace q9::crypto {

namespace {

// Length of the padded standard Base64 text of `n` bytes.
size_t base64Size(size_t n) { return (4 * n / 3 + 3) / 4 * 4; }

// Standard Base64 with padding, written straight into `out` (which holds base64Size(in.size())
// bytes), so the text never passes through ordinary memory.
void encodeBase64Into(std::string_view in, uint8_t* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{src[i]} << 16;
    if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

Error lockBuffer(const Buffer& buffer) { return platform::LockPages(buffer.start, buffer.length); }

// Releases a derived copy held in `field`, leaving the field empty whatever happens.
Error destroyField(Buffer& field) {
  if (field.empty()) return {};
  Error err = destroyBytes(field);
  field = Buffer{};
  return err;
}

// Wipes and releases a primary buffer that is still readable (used when Set gives up).
void discardPrimary(const Buffer& buffer) {
  clearBytes(buffer.start, buffer.length);
  (void)platform::UnlockPages(buffer.start, buffer.length);
  freeMem(buffer);
}

}  // namespace

Protector::~Protector() {
  if (!passwd_.empty()) DestroyProtector(*this);
}

Error Protector::Set(std::span<char> secret) {
  if (secret.empty()) return Error::New("alloc without data");

  Buffer fresh = allocMem(secret.size(), secret.size());
  if (fresh.empty()) return Error::New("setting password failed when allocating memory");

  // Copy byte by byte, wiping each source byte right after it was taken.
  for (size_t i = 0; i < secret.size(); ++i) {
    fresh.start[i] = static_cast<uint8_t>(secret[i]);
    secret[i] = 0;
  }

  // A copy that cannot be locked or hidden is wiped again: a Protector never holds its secret in
  // readable or swappable pages.
  if (Error err = lockBuffer(fresh)) {
    discardPrimary(fresh);
    return Errorf("setting password failed when locking memory ({})", err);
  }
  if (Error err = memProtect(fresh, Protection::kNoAccess)) {
    discardPrimary(fresh);
    return Errorf("setting password failed when protecting memory ({})", err);
  }

  // A secret set twice must not leave the first copy behind in locked pages.
  if (!passwd_.empty()) DestroyProtector(*this);
  passwd_ = fresh;
  return {};
}

Error Protector::allowAccess() {
  if (passwd_.empty()) return Error::New("credential is empty");
  return memProtect(passwd_, Protection::kReadWrite);
}

Error Protector::denyAccess() {
  if (passwd_.empty()) return Error::New("credential is empty");
  return memProtect(passwd_, Protection::kNoAccess);
}

Result<Buffer> Protector::newBytes() {
  Buffer copy = allocMem(passwd_.length, passwd_.length);
  if (copy.empty()) return Error::New("failed to allocate memory");
  if (Error err = allowAccess()) {
    freeMem(copy);
    return Errorf("failed to new bytes when un-protecting memory ({})", err);
  }
  for (size_t i = 0; i < passwd_.length; ++i) copy.start[i] = passwd_.start[i];
  if (Error err = denyAccess()) {
    clearBytes(copy.start, copy.length);
    freeMem(copy);
    return Errorf("failed to new bytes when protecting memory ({})", err);
  }
  return copy;
}

Result<Buffer> Protector::newBase64Bytes() {
  size_t size = base64Size(passwd_.length);
  Buffer copy = allocMem(size, size);
  if (copy.empty()) return Error::New("failed to allocate memory");
  if (Error err = allowAccess()) {
    freeMem(copy);
    return Errorf("failed to new base64 bytes when un-protecting memory ({})", err);
  }
  encodeBase64Into(passwd_.text(), copy.start);
  if (Error err = denyAccess()) {
    clearBytes(copy.start, copy.length);
    freeMem(copy);
    return Errorf("failed to new base64 bytes when protecting memory ({})", err);
  }
  return copy;
}

Result<std::string_view> Protector::NewString() {
  if (!bytePasswd_.empty()) return bytePasswd_.text();
  Result<Buffer> copy = newBytes();
  if (!copy.ok()) return Errorf("failed to new aligned memory ({})", copy.error());
  bytePasswd_ = *copy;
  if (Error err = lockBuffer(bytePasswd_)) {
    (void)destroyField(bytePasswd_);
    return Errorf("failed to new string when locking memory ({})", err);
  }
  return bytePasswd_.text();
}

Result<std::string_view> Protector::NewBase64String() {
  if (!base64Passwd_.empty()) return base64Passwd_.text();
  Result<Buffer> copy = newBase64Bytes();
  if (!copy.ok()) return Errorf("failed to new aligned memory ({})", copy.error());
  base64Passwd_ = *copy;
  if (Error err = lockBuffer(base64Passwd_)) {
    (void)destroyField(base64Passwd_);
    return Errorf("failed to new base64 string when locking memory ({})", err);
  }
  return base64Passwd_.text();
}

Result<std::span<const char16_t>> Protector::NewBase64UTF16() {
  auto unitsOf = [](const Buffer& b) {
    return std::span<const char16_t>(reinterpret_cast<const char16_t*>(b.start), b.length / 2);
  };
  if (!base64Uint16_.empty()) return unitsOf(base64Uint16_);

  Result<Buffer> temp = newBase64Bytes();
  if (!temp.ok()) return Errorf("failed to new aligned memory for base64 utf16 ({})", temp.error());

  // Base64 text is ASCII: each byte is one code point and one UTF-16 unit.
  std::string_view text = temp->text();
  std::vector<char32_t> runes(text.size() + 1, 0);
  for (size_t i = 0; i < text.size(); ++i) runes[i] = static_cast<unsigned char>(text[i]);
  std::vector<char16_t> utf16(runes.size(), 0);
  for (size_t i = 0; i < runes.size(); ++i) utf16[i] = static_cast<char16_t>(runes[i]);

  Error result;
  Buffer units = allocMem(2 * runes.size(), 2 * runes.size());
  if (units.empty()) {
    result = Error::New("failed to new base64 uint16");
  } else {
    size_t fit = std::min(utf16.size(), units.capacity / 2);
    auto* dst = reinterpret_cast<char16_t*>(units.start);
    for (size_t i = 0; i < fit; ++i) dst[i] = utf16[i];
    base64Uint16_ = units;
    if (Error err = lockBuffer(base64Uint16_)) {
      (void)destroyField(base64Uint16_);
      result = Errorf("failed to new base64 uint16 when locking memory ({})", err);
    }
  }

  clearUint16(utf16);
  clearRunes(runes);
  clearBytes(temp->start, temp->length);
  freeMem(*temp);

  if (result) return result;
  return unitsOf(base64Uint16_);
}

Error Protector::DestroyString() { return destroyField(bytePasswd_); }

Error Protector::DestroyBase64String() { return destroyField(base64Passwd_); }

Error Protector::DestroyBase64UTF16() { return destroyField(base64Uint16_); }

Error Protector::Destroy() {
  Error last;
  if (Error err = DestroyString()) last = err;
  if (Error err = DestroyBase64String()) last = err;
  if (Error err = DestroyBase64UTF16()) last = err;
  return last;
}

void DestroyProtector(Protector& protector) {
  Buffer& passwd = protector.passwd_;
  if (passwd.empty()) return;
  if (Error err = protector.allowAccess()) {
    // The pages cannot be written: wiping them would fault. Releasing them still hands them
    // back to the system, which clears pages before reusing them.
    LOG_ERROR(log, "setting password failed when un-protecting memory ({})", err);
  } else {
    clearBytes(passwd.start, passwd.length);
  }
  if (Error err = platform::UnlockPages(passwd.start, passwd.length)) {
    LOG_WARNING(log, "setting password failed when unlocking memory ({})", err);
  }
  freeMem(passwd);
  passwd = Buffer{};
}

}  // namespace q9::crypto
