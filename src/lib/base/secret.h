// Secrets in ordinary memory: bytes that are overwritten with zeros before their memory goes back
// to the heap, whichever way it goes (destruction, reassignment, growth, a move over them).
//
// Long-lived secrets belong in a crypto::Protector; SecretString is for the short-lived copies
// that computing with a secret needs (a session key, a proof, the text of an answer).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace q9 {

// Zeros `size` bytes at `data`; the stores are never optimised away.
void WipeBytes(void* data, size_t size) noexcept;

// Zeros the whole buffer of `text`, also the bytes past its length, and leaves it empty.
void WipeString(std::string& text) noexcept;

// A heap allocator that zeros every block before it releases it.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator& /*a*/, const WipingAllocator<U>& /*b*/) {
    return true;
  }
};

// Owned bytes of a secret. Every buffer it ever used is zeroed before it is released, and it has
// no inline buffer that could outlive it unwiped. Not printable: read it through view().
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(text.begin(), text.end()) {}
  // Moves the bytes of `text` into a new SecretString and wipes `text`.
  static SecretString Take(std::string& text);

  SecretString& operator=(std::string_view text) {
    bytes_.assign(text.begin(), text.end());
    return *this;
  }

  [[nodiscard]] std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] const char* data() const { return bytes_.data(); }
  [[nodiscard]] char* data() { return bytes_.data(); }
  [[nodiscard]] size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  void clear() { bytes_.clear(); }
  void resize(size_t size) { bytes_.resize(size); }
  void reserve(size_t size) { bytes_.reserve(size); }
  void push_back(char c) { bytes_.push_back(c); }
  void append(const char* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  void append(std::string_view text) { append(text.data(), text.size()); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace q9
