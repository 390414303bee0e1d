// Text forms that match Go's %v and %q, so that messages keep their exact shape.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace q9 {

// A duration as Go prints it: "0s", "1.5s", "1m30s", "2h0m0s", "250ms", "1µs", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A double-quoted text with backslash escapes, as Go's %q (strconv.Quote) writes it: invalid
// UTF-8 bytes as \x.., control and other non-printable characters escaped, printable ones kept.
std::string Quote(std::string_view text);

// Appends the quoted body of `text` (without the surrounding quotes) to `out`. Without
// `escape_quotes` a double quote goes over as it is (for text shown unquoted).
void AppendQuotedBody(std::string& out, std::string_view text, bool escape_quotes = true);

// "true" or "false".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace q9
