// UTF-8 text to and from the UTF-16 that the Windows account calls take.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::user::platform {

// Fails for a text with a zero character (the system would cut the name there) or with bytes
// that are not UTF-8.
Result<std::u16string> ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string FromUtf16(std::u16string_view text);

}  // namespace q9::user::platform
