// Owners of COM resources for the Win32 bindings: the calling thread's apartment, interface
// pointers, BSTRs, VARIANTs and SAFEARRAYs, each released on every way out of its scope.
#pragma once

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace q9::platform::win32 {

// The calling thread's membership of the multithreaded apartment. A thread that already belongs
// to a single-threaded apartment keeps it and is used as it is; only a successful
// CoInitializeEx is balanced with CoUninitialize.
class ComApartment {
 public:
  static Result<ComApartment> Enter();
  ~ComApartment() {
    if (joined_) ::CoUninitialize();
  }
  ComApartment(ComApartment&& other) noexcept : joined_(std::exchange(other.joined_, false)) {}
  ComApartment& operator=(ComApartment&&) = delete;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  explicit ComApartment(bool joined) : joined_(joined) {}
  bool joined_ = false;
};

// One reference to an interface, released when it goes out of scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  [[nodiscard]] T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// An owned BSTR.
class Bstr {
 public:
  Bstr() = default;
  // A copy of `text` (UTF-16); fails only when memory runs out.
  static Result<Bstr> Of(std::wstring_view text);
  ~Bstr() { ::SysFreeString(s_); }
  Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != &other) {
      ::SysFreeString(s_);
      s_ = std::exchange(other.s_, nullptr);
    }
    return *this;
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  [[nodiscard]] BSTR get() const { return s_; }
  BSTR* Receive() {
    ::SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }

 private:
  BSTR s_ = nullptr;
};

// An owned VARIANT, cleared (with whatever it holds) when it goes out of scope.
class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&&) = delete;
  Variant& operator=(Variant&&) = delete;

  [[nodiscard]] const VARIANT& get() const { return v_; }
  // For out-parameters: clears what is held and hands out the slot.
  VARIANT* Receive() {
    ::VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

// An owned SAFEARRAY, destroyed with its elements when it goes out of scope.
class SafeArray {
 public:
  SafeArray() = default;
  ~SafeArray() {
    if (a_ != nullptr) ::SafeArrayDestroy(a_);
  }
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  SafeArray(SafeArray&&) = delete;
  SafeArray& operator=(SafeArray&&) = delete;

  [[nodiscard]] SAFEARRAY* get() const { return a_; }
  SAFEARRAY** Receive() {
    if (a_ != nullptr) ::SafeArrayDestroy(std::exchange(a_, nullptr));
    return &a_;
  }

 private:
  SAFEARRAY* a_ = nullptr;
};

// The system's text of a failed call's status, or empty when it has none.
std::string HresultDescription(HRESULT hr);
// The status in hexadecimal followed by the system's text, if any.
std::string HresultText(HRESULT hr);

// The texts of a one-dimensional SAFEARRAY of BSTR (a null array is empty).
Result<std::vector<std::wstring>> BstrElements(SAFEARRAY* array);

}  // namespace q9::platform::win32
