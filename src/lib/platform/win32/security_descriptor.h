// Security descriptors and SIDs as SDDL text, the form access lists take above the seam.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::platform::win32 {

// Memory the system allocated with LocalAlloc, freed with LocalFree when it goes out of scope.
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(void* p) : p_(p) {}
  ~LocalMemory() { reset(); }
  LocalMemory(LocalMemory&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  LocalMemory& operator=(LocalMemory&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  void reset(void* p = nullptr) {
    if (p_ != nullptr) ::LocalFree(p_);
    p_ = p;
  }
  [[nodiscard]] void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

// A security descriptor made from SDDL text and the discretionary list inside it (null when the
// text has none). The list lives as long as the descriptor.
struct ParsedDacl {
  LocalMemory descriptor;
  PACL dacl = nullptr;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW of `sddl`.
Result<ParsedDacl> ParseDaclText(std::string_view sddl);

// The SDDL of the discretionary list of `sd` alone ("D:...").
Result<std::string> DaclText(PSECURITY_DESCRIPTOR sd);

// The discretionary list of `sddl` ("D:P(...)...") as the system spells it once it has read it:
// its protection kept, rights and SIDs in the system's own words ("0x20" becomes "WP"). Lists
// compared in this form differ only where they grant differently.
Result<std::string> CanonicalDacl(std::string_view sddl);

// The SDDL of `acl` as the only list of a descriptor.
Result<std::string> DaclText(PACL acl);

// LookupAccountNameW on the local machine: the account's SID as text (the seam's
// LookupAccountSid, under a name that <windows.h> does not take).
Result<std::string> AccountSidText(std::string_view account);

// The SID of the local user `user` as text (the seam's LookupLocalUserSid): looked up as
// "<computer name>\<user>", and only SidTypeUser is taken.
Result<std::string> LocalUserSidText(std::string_view user);

// The text form of a SID ("S-1-5-18"); empty when it cannot be converted.
std::string SidText(PSID sid);

}  // namespace q9::platform::win32
