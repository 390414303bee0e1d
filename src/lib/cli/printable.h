// Text that came from the server or the data folder, made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace q9::cli {

// `text` with every character that a terminal would act on or that would change how the line
// reads written as a backslash escape: control characters (\n, \x1b, ...), C1 controls and
// invisible or direction-changing characters (\u0085, \u202e), bytes that are not UTF-8 (\xff),
// and the backslash itself (\\), so that the escapes cannot be forged. Printable characters,
// non-ASCII letters included, are kept.
std::string Printable(std::string_view text);

// `value` as JSON text indented by two spaces, in printable ASCII alone: every other character as
// a \u escape, and bytes that are not UTF-8 as U+FFFD. Always valid JSON, whatever the strings
// hold, and shown on a terminal as it is.
std::string PrintableJson(const json::Value& value);

}  // namespace q9::cli
