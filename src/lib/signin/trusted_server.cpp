/*
 * Decides, from identities the caller has already looked up, whether the process serving an
 * endpoint may be trusted: the system account passes under either policy, the caller's own account
 * only under kSystemOrSelf.
 */
#include "signin/trusted_server.h"

#include <algorithm>
#include <cctype>

namespace q9::signin {

namespace {

constexpr uint32_t kRootUid = 0;
constexpr std::string_view kLocalSystemSid = "S-1-5-18";

bool SameSid(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool TrustsSocketServer(uint32_t server_uid, uint32_t own_uid, TrustedServer trust) {
  if (server_uid == kRootUid) return true;
  return trust == TrustedServer::kSystemOrSelf && server_uid == own_uid;
}

bool TrustsPipeServer(std::string_view server_sid, std::string_view own_sid, TrustedServer trust) {
  if (server_sid.empty()) return false;
  if (SameSid(server_sid, kLocalSystemSid)) return true;
  // An unknown own SID must match nothing; callers may leave it empty under kSystem, where it is
  // not consulted.
  return trust == TrustedServer::kSystemOrSelf && !own_sid.empty() && SameSid(server_sid, own_sid);
}

}  // namespace q9::signin
