// The command line of a new process, built so that the C runtime and CommandLineToArgvW give the
// new program exactly the argument vector the caller meant.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace q9::platform::win32 {

// One argument quoted for a command line: as it is when it has no blank and no quote; otherwise
// in quotes, with the backslashes before a quote (or before the closing quote) doubled and each
// quote escaped. An empty argument becomes "".
std::string QuoteArgument(const std::string& arg);

// `program` and then `args`, separated by spaces. The program is always quoted and taken
// literally (the parsers read the first word up to the next quote, without escapes), so a path
// with spaces can never be read as a shorter program and arguments; a program containing a quote
// cannot be named and is an error.
Result<std::string> BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace q9::platform::win32
