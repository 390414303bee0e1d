// The agent keeps its keys in the data folder: before it reads or writes anything there it makes
// sure that no account but the system's own and the agent's can change the folder or any folder
// above it (and so plant, replace or redirect what the agent will read as its own).
#pragma once

#include <string>

#include "base/error.h"
#include "platform/entry_control.h"

namespace q9::utils {

// Checks the data folder and every folder above it, up to the root, through `control`. An error
// names the first entry that fails and why: it belongs to another account, it is a link, other
// accounts may replace what it holds, or (the data folder itself) other accounts may add to it;
// an entry whose control cannot be told fails too. A data folder that does not exist is not
// judged (nothing is in it).
Error CheckDataFolderControl(const std::string& data_folder, platform::IEntryControl& control);

// The same with the system's answers.
Error CheckDataFolderControl(const std::string& data_folder);

}  // namespace q9::utils
