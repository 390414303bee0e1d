// The access list that keeps a file or folder to the agent, as SDDL text: built without the file
// system, from the list the path has now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace q9::platform::win32 {

// What MakePrivate decides for one path.
struct PrivateDaclInput {
  std::string current;    // the path's list now ("D:..."); empty when it has none
  std::string agent_sid;  // the account the agent runs as (its token user)
  bool is_folder = false;
  std::vector<std::string> pass_through_sids;  // accounts that may traverse the folder
};

// A protected list ("D:P...") that grants full control to LocalSystem, the Administrators group
// and the agent's account (inherited by what a folder holds), and nothing to anyone else, except:
// - explicit entries of other accounts stay as they are (they were granted on purpose, as the
//   verifier store's entry for the account it is shared with); explicit entries of the groups
//   that stand for everybody (Everyone, Users, Authenticated Users, Guests, Anonymous, Interactive,
//   Network, Creator Owner/Group, Owner Rights) are dropped;
// - on a folder, each pass-through account gets traverse-only rights on the folder itself.
// Inherited entries are dropped: the list no longer takes anything from the parent.
// Fails on a list that cannot be read as SDDL.
Result<std::string> PrivateDacl(const PrivateDaclInput& input);

// Whether two lists grant the same: the same protection and the same entries in the same order
// (the SDDL flags AI and AR, which record how inheritance was last applied, are ignored).
bool SameDacl(std::string_view a, std::string_view b);

}  // namespace q9::platform::win32
