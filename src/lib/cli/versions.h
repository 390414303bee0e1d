// The program's version and those of the libraries built into it.
#pragma once

#include <string>

namespace q9::cli {

std::string VersionsText();

}  // namespace q9::cli
