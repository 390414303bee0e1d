// The master key: sent by the server sealed under the device key, kept for the whole process in
// one Protector. Every use of it (its access window, IsEmpty, filling it) happens under one lock,
// so that no thread closes another thread's window.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "crypto/protector.h"

namespace q9::crypto {

// Exclusive access to the process-wide master-key Protector for as long as the object lives.
// Do not call DecryptMasterKey or MasterDecrypt while holding one: they take the same lock.
//
//   bool ready = !crypto::MasterKey()->IsEmpty();
class MasterKeyAccess {
 public:
  Protector& operator*() const { return key_; }
  Protector* operator->() const { return &key_; }

 private:
  friend MasterKeyAccess MasterKey();
  MasterKeyAccess(std::mutex& mutex, Protector& key) : lock_(mutex), key_(key) {}
  std::unique_lock<std::mutex> lock_;
  Protector& key_;
};

// Locks and returns the process-wide master key, created empty at start.
MasterKeyAccess MasterKey();

// Decodes the Base64 device meta key, opens it with the device key and keeps the result as the
// master key. A failure leaves the master key as it was.
Error DecryptMasterKey(std::string_view device_meta_key);

// Opens `sealed` with the master key into a new Protector. With no master key yet this fails with
// "Failed to new cipher (...)".
Result<std::shared_ptr<Protector>> MasterDecrypt(std::string_view sealed);

}  // namespace q9::crypto
