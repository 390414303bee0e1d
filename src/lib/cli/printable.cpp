/*
 * Escapes text for the terminal: Printable delegates to AppendQuotedBody, PrintableJson to the
 * JSON library's indented, ASCII-only dump.
 */
#include "cli/printable.h"

#include "base/go_format.h"

namespace q9::cli {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendQuotedBody(out, text, /*escape_quotes=*/false);
  return out;
}

std::string PrintableJson(const json::Value& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/true, json::Value::error_handler_t::replace);
}

}  // namespace q9::cli
