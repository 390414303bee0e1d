// The machine's certificate stores through crypt32.
#include "platform/cert_store.h"

#include <windows.h>

// after windows.h, which it needs
#include <wincrypt.h>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::WinError;

// Encodings larger than this are listed with their size but not copied, as on Linux.
constexpr DWORD kMaxCopiedBytes = 4U << 20;

// An open HCERTSTORE and the position of the last certificate handed out, so that walking the
// store index by index costs one CertEnumCertificatesInStore call per certificate.
class Win32CertStore : public CertStoreHandle {
 public:
  explicit Win32CertStore(HCERTSTORE store) : store_(store) {}
  ~Win32CertStore() override { (void)Close(0); }
  Win32CertStore(const Win32CertStore&) = delete;
  Win32CertStore& operator=(const Win32CertStore&) = delete;

  Error Close(DWORD flags) {
    ForgetPosition();
    if (store_ == nullptr) return {};
    HCERTSTORE store = store_;
    store_ = nullptr;
    if (!::CertCloseStore(store, flags)) return WinError(::GetLastError());
    return {};
  }

  Result<CertContext> At(size_t index) {
    if (current_ == nullptr || index != index_ + 1) {
      // Any other position than the next one starts the walk again from the first certificate.
      ForgetPosition();
      for (size_t i = 0; i <= index; ++i) TRY(Next());
    } else {
      TRY(Next());
    }
    index_ = index;
    CertContext cert;
    cert.CertEncodingType = current_->dwCertEncodingType;
    cert.EncodedSize = current_->cbCertEncoded;
    if (current_->cbCertEncoded <= kMaxCopiedBytes) {
      cert.Encoded.assign(reinterpret_cast<const char*>(current_->pbCertEncoded), current_->cbCertEncoded);
    }
    return cert;
  }

 private:
  // One step of the enumeration; it frees the previous context itself.
  Error Next() {
    current_ = ::CertEnumCertificatesInStore(store_, current_);
    if (current_ != nullptr) return {};
    const DWORD code = ::GetLastError();
    if (static_cast<HRESULT>(code) == CRYPT_E_NOT_FOUND) return ErrCryptNotFound;
    return WinError(code);
  }
  void ForgetPosition() {
    if (current_ != nullptr) ::CertFreeCertificateContext(current_);
    current_ = nullptr;
  }

  HCERTSTORE store_;
  PCCERT_CONTEXT current_ = nullptr;
  size_t index_ = 0;
};

}  // namespace

Result<std::unique_ptr<CertStoreHandle>> CertOpenStore(uint32_t provider, uint32_t encoding_type, uint32_t flags,
                                                       const std::string& store_name) {
  // The system providers take the store's name; other providers are not used by the agent.
  if (provider != kCertStoreProvSystemW) return WinError(ERROR_NOT_SUPPORTED);
  std::wstring name = TRY(win32::Widen(store_name));
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, encoding_type, 0, flags, name.c_str());
  if (store == nullptr) return WinError(::GetLastError());
  return std::unique_ptr<CertStoreHandle>(std::make_unique<Win32CertStore>(store));
}

Error CertCloseStore(std::unique_ptr<CertStoreHandle> store, uint32_t flags) {
  if (!store) return {};
  return static_cast<Win32CertStore&>(*store).Close(flags);
}

Result<CertContext> CertEnumCertificatesInStore(CertStoreHandle& store, size_t index) {
  return static_cast<Win32CertStore&>(store).At(index);
}

}  // namespace q9::platform
