// Puts a certificate into one of the machine's system stores with crypt32 directly, for the tests
// that read the store through the seam. Kept apart from OpenSSL, whose names <wincrypt.h> takes.
#pragma once

#include <string>

namespace q9::testing {

// Adds the DER certificate `der` to the machine's store `store`; empty, or what failed.
std::string AddToMachineStore(const std::wstring& store, const std::string& der);

// Removes the DER certificate `der` from the machine's store `store`; empty, or what failed.
std::string RemoveFromMachineStore(const std::wstring& store, const std::string& der);

}  // namespace q9::testing
