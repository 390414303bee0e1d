/*
 * Copies a user record between the server's message form and the agent's UserCtx, field by field.
 * Neither direction checks a value, so unknown status or privilege texts pass through. A new field
 * must be added to both functions, or a round trip loses it.
 */
#include "user/context/user_info.h"

namespace q9::user::context {

UserCtx FromUserInfo(const protocol::UserInfo& info) {
  UserCtx u;
  u.UserID = info.id;
  u.Username = info.username;
  u.DisplayName = info.displayName;
  u.HashType = info.hashType;
  u.HashMeta = info.hashMeta;
  u.SrpVerifier = info.srpVerifier;
  u.SrpSalt = info.srpSalt;
  u.UserStatus = info.userStatus;
  u.UID = info.uid;
  u.GID = info.gid;
  u.TOTPKey = info.totpKey;
  u.Privilege = info.privilege;
  u.Version = info.version;
  return u;
}

protocol::UserInfo ToUserInfo(const UserCtx& user) {
  protocol::UserInfo info;
  info.id = user.UserID;
  info.username = user.Username;
  info.displayName = user.DisplayName;
  info.hashType = user.HashType;
  info.hashMeta = user.HashMeta;
  // From here the result carries the verifier in readable form, so it must not be logged.
  info.srpVerifier = user.SrpVerifier.view();
  info.srpSalt = user.SrpSalt;
  info.userStatus = user.UserStatus;
  info.uid = user.UID;
  info.gid = user.GID;
  info.totpKey = user.TOTPKey.view();
  info.privilege = user.Privilege;
  info.version = user.Version;
  return info;
}

}  // namespace q9::user::context
