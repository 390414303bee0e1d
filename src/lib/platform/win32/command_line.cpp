#include "platform/win32/command_line.h"

namespace q9::platform::win32 {

std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled and the
    // quote itself escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  // Before the closing quote, trailing backslashes must not escape it.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return Error::New("no program to start");
  if (program.find('"') != std::string::npos) return Errorf("a program name cannot contain a quote: {}", program);
  std::string line = "\"" + program + "\"";
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace q9::platform::win32
