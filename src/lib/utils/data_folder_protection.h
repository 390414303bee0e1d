// The data folder holds the device's keys, the users' verifiers and one-time-password keys: it
// and every file that holds a secret are kept to the agent's own account.
#pragma once

#include <string>
#include <vector>

namespace q9::utils {

// The entries of the data folder that hold secrets, relative to it: the device key, the sealed
// private key, the hardware signature, the hand-back record, the sign-outs still to be made and
// the three stores with their journal files.
const std::vector<std::string>& SecretDataFiles();

// Limits the data folder, its "data" folder and every entry of SecretDataFiles to the agent's
// account (entries granted to other accounts on purpose stay), so that files made by an
// installation or an older agent are mended at start. Logs one line naming what had to change,
// and a warning per entry that could not be changed; changes nothing that is already private.
void ProtectDataFolder();

}  // namespace q9::utils
