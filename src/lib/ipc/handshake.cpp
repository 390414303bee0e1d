/*
 * Runs the server side of an SRP sign-in over the channel and yields the session key.
 * srpHandshakeWith takes the steps in a fixed order: syncData finds the user and sends the salt,
 * exchangePartialKey swaps the public values, challengeKey checks the client's proof and sends the
 * server's, and doubleCheck waits for the client's verdict. The SRP object carries the state from
 * one step to the next. Each step writes its own answer, failures included, so its caller only has
 * to stop at the first error.
 */
#include "ipc/handshake.h"

#include <algorithm>

#include "base/go_format.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "ipc/handle_request.h"
#include "ipc/log.h"
#include "login_manager/login_manager.h"
#include "srp/groups.h"
#include "srp/srp.h"
#include "user/user_interface.h"
#include "utils/config.h"
#include "utils/flag_watcher.h"

namespace q9::ipc {

namespace {

// Client and server must use the same group, since SRP calculates modulo its prime.
constexpr int kHandshakeGroup = 3;
constexpr std::string_view kReservedNames[] = {"guest", "velsq9iaaccount"};
constexpr int64_t kDefaultLoginTimeout = 5;
// A larger "login_timeout" would overflow the clock; nobody waits a day for a sign-in.
constexpr int64_t kMaxLoginTimeout = 24 * 3600;

// Frames come from a client that has not signed in yet, so malformed JSON is an ordinary result
// here, not an exception.
template <class T>
Result<T> decode(std::string_view text) noexcept {
  try {
    return json::FromJson<T>(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Counted from the moment of each read, so every frame gets the full timeout and not a share of
// one common limit.
Clock::time_point frameDeadline(const HandshakeDeps& deps) { return Clock::now() + deps.frameTimeout; }

// Reads the next handshake frame; no frame (the client hung up) reads as empty text.
Result<std::string> readFrame(const HandshakeDeps& deps, IChannel& channel) {
  Result<Frame> frame = channel.Read(frameDeadline(deps));
  if (!frame.ok()) return frame.error();
  return frame->value_or(std::string());
}

// The salt's hexadecimal text as the shortest bytes of its value; only digits are allowed.
Result<std::string> saltBytes(const std::string& text) {
  // The test for empty text is needed because all_of is true for an empty range.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!digits) return Errorf("invalid salt {}", Quote(text));
  // Leading zeros vanish: "00ff" and "ff" both give the single byte ff. syncData sends the salt
  // converted in the same way, so both ends compute their proofs from equal bytes.
  return srp::NumberFromString(text).first.Bytes();
}

}  // namespace

// Names are compared by the user module's rule for equal names, not by a plain string comparison,
// so a variant it treats as equal is reserved too.
bool IsReservedName(std::string_view name) {
  return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                     [&](std::string_view reserved) { return user::SameUsername(name, reserved); });
}

void setUserStatusError(ResponseWithError& response, const std::string& status) {
  using namespace user::context;
  if (status == kStatusDisabled) {
    response.SetErrorCode(kCodeUserDisabled, "user disabled");
  } else if (status == kStatusStaged) {
    response.SetErrorCode(kCodeUserStaged, "user staged");
  } else if (status == kStatusPasswordPending) {
    response.SetErrorCode(kCodePasswordPending, "user password pending");
  } else if (status == kStatusPasswordExpired) {
    response.SetErrorCode(kCodePasswordExpired, "user password expired");
  } else {
    // A status not listed above still refuses the sign-in, and its text is passed on in the
    // answer.
    response.SetErrorCode(kCodeUnknownStatus, fmt::format("unknown user status ({})", status));
  }
}

// Takes two lookups: the name leads to a user ID in the random-key store, and that ID to the
// record in the verifier store. The user's status is not judged here; syncData does that for a
// sign-in.
Result<UserCtx> getUserInfo(const std::string& name) {
  LOG_INFO(log, "getUserInfo: {}", name);
  auto [row, err] = db::GetRandomDb().GetUser("", name);
  if (err) {
    LOG_INFO(log, "GetUser: {}", err);
    return err;
  }
  Result<UserCtx> record = db::GetVerifierDb().GetByUserID(row.UserID);
  if (!record.ok()) {
    LOG_INFO(log, "GetByUserID ({})", record.error());
    return record.error();
  }
  return record;
}

// Gets the user's record from the login manager, or from local data when the server does not
// answer in time, and sends the client what it needs to start SRP. On every failure the client has
// been answered before the error is returned.
Result<UserCtx> syncData(const HandshakeDeps& deps, std::string_view data, IChannel& channel) {
  LOG_INFO(log, "srp: sync data");
  authResponse response;
  Result<authRequest> request = decode<authRequest>(data);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse auth request ({}, {})", request.error(), data);
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return request.error();
  }
  const std::string& name = request->username;

  // Starts out as forbidden, so a reserved name skips the login manager. As this error is not a
  // timeout, it skips the local fallback as well and is answered as a failed request.
  Result<UserCtx> record = Error(login_manager::ErrUserForbidden);
  if (!IsReservedName(name)) {
    // The configured value is forced into range: -3 becomes 0 and 100000 becomes 86400 seconds.
    int64_t seconds =
        std::clamp<int64_t>(utils::GetIntConfig("login_timeout", kDefaultLoginTimeout), 0, kMaxLoginTimeout);
    login_manager::ILoginManager& manager =
        deps.loginManager != nullptr ? *deps.loginManager : login_manager::GetLoginManager();
    record = manager.Request(name, std::chrono::seconds(seconds));
  }
  if (!record.ok()) {
    Error err = record.error();
    // Only a timeout leads to local data, and only once the verifier store is ready. Any other
    // error is final, so a stored record cannot overrule a refusal.
    if (Is(err, login_manager::ErrLoginRequestTimeout) && utils::AgentFlags().Get(utils::VerifierDbReady)) {
      LOG_INFO(log, "fallback to get db user data");
      record = deps.localLookup ? deps.localLookup(name) : getUserInfo(name);
      if (!record.ok()) {
        LOG_WARNING(log, "login request failed with db ({})", record.error());
        // The client is told of the original timeout; the reason the local lookup failed goes to
        // the log only.
        response.SetError(err, "request server failed");
        responseClient(response, channel);
        return err;
      }
    } else {
      LOG_WARNING(log, "login request failed ({})", err);
      response.SetError(err, "request server failed");
      responseClient(response, channel);
      return err;
    }
  }

  const UserCtx& user = *record;
  // A record from the local fallback passes the same test, so a user stored as disabled is refused
  // while the server is out of reach too.
  if (user.UserStatus == user::context::kStatusActive) {
    response.success = true;
    response.s_base64 = json::Bytes(srp::NumberFromString(user.SrpSalt).first.Bytes());
    response.user_id = user.UserID;
    response.hash_type = user.HashType;
    response.hash_meta = user.HashMeta;
    responseClient(response, channel);
    return record;
  }
  // This text reads "disabled" for every status but active; the client gets the exact code from
  // setUserStatusError.
  Error err = Errorf("user disabled ({})", name);
  LOG_INFO(log, "{}", err);
  setUserStatusError(response, user.UserStatus);
  responseClient(response, channel);
  return err;
}

Error exchangePartialKey(const HandshakeDeps& deps, srp::SRP& srp, IChannel& channel) {
  LOG_INFO(log, "srp: exchange partial key");
  exchangePartialKeyResponse response;
  Result<std::string> frame = readFrame(deps, channel);
  if (!frame.ok()) {
    LOG_ERROR(log, "Failed to read key request ({})", frame.error());
    response.SetError(frame.error(), "read request failed");
    responseClient(response, channel);
    return frame.error();
  }
  Result<exchangePartialKeyRequest> request = decode<exchangePartialKeyRequest>(*frame);
  if (!request.ok()) {
    LOG_ERROR(log, "Failed to parse key request ({}, {})", request.error(), *frame);
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return request.error();
  }
  // The client's public value has to be in place before challengeKey derives the key from it. If
  // it is rejected, the handshake ends without sending B.
  if (Error err = srp.SetOthersPublic(srp::BigInt::FromBytes(request->A_base64.data))) {
    LOG_ERROR(log, "Failed to set other key ({})", err);
    response.SetError(err, "set partial key failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  response.B_base64 = json::Bytes(srp.EphemeralPublic().Bytes());
  responseClient(response, channel);
  return {};
}

Error challengeKey(const HandshakeDeps& deps, srp::SRP& srp, const std::string& identity, const std::string& salt,
                   IChannel& channel) {
  LOG_INFO(log, "srp: challenge key");
  challengeKeyResponse response;
  // The session key needs nothing from this step's request: it is made while the client makes
  // its own, so that the two halves of the work overlap rather than add up.
  Result<SecretString> key = srp.Key();
  Result<std::string> frame = readFrame(deps, channel);
  if (!frame.ok()) {
    LOG_ERROR(log, "Fail to read challenge request failed ({})", frame.error());
    response.SetError(frame.error(), "read request failed");
    responseClient(response, channel);
    return frame.error();
  }
  Result<challengeKeyRequest> request = decode<challengeKeyRequest>(*frame);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse challenge request ({})", request.error());
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return request.error();
  }
  // A key failure is reported only after the client's frame has been read, so that the answer
  // follows the request it belongs to.
  if (!key.ok()) {
    Error err = Errorf("Fail to get server session key ({})", key.error());
    LOG_ERROR(log, "{}", err);
    response.SetError(err, "get session key failed");
    responseClient(response, channel);
    return err;
  }
  Result<std::string> bytes = saltBytes(salt);
  // M has to come before the proof check: GoodClientProof is given only the client's proof and
  // takes everything else from the state of `srp`.
  Result<SecretString> m = bytes.ok() ? srp.M(*bytes, identity) : Result<SecretString>(bytes.error());
  if (!m.ok()) {
    LOG_ERROR(log, "Fail to generate challenge request ({})", m.error());
    response.SetError(m.error(), "generate challenge failed");
    responseClient(response, channel);
    return m.error();
  }
  // The server's own proof is sent only after the client's has held, so a client with the wrong
  // password gets no M.
  if (!srp.GoodClientProof(request->M_base64.data)) {
    Error err = Error::New("srp_server GoodClientProof failed");
    LOG_WARNING(log, "{}", err);
    response.SetErrorCode(kCodeChallengeFailed, "challenge failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  // M goes to the client in clear; only its copies inside the record are kept secret.
  response.server_M_base64 = json::Bytes(std::string(m->view()));
  responseClient(response, channel);
  return {};
}

Error doubleCheck(const HandshakeDeps& deps, srp::SRP& /*srp*/, IChannel& channel) {
  LOG_INFO(log, "srp: double check");
  doubleCheckResponse response;
  Result<std::string> frame = readFrame(deps, channel);
  if (!frame.ok()) {
    LOG_ERROR(log, "Fail to read challenge request failed ({})", frame.error());
    response.SetError(frame.error(), "read request failed");
    responseClient(response, channel);
    return frame.error();
  }
  Result<doubleCheckRequest> request = decode<doubleCheckRequest>(*frame);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse challenge request ({})", request.error());
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return request.error();
  }
  // The client reports here whether the server's M matched its own; a well-formed frame with
  // `check` false still ends the handshake.
  if (!request->check) {
    Error err = Error::New("Client check srp failed");
    response.SetError(err, "srp validation failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  // This last answer still goes out unencrypted, as authenticate adds the encryption stage only
  // after the handshake has returned. The client must switch to encrypted frames after reading it,
  // not before.
  responseClient(response, channel);
  return {};
}

// TRY returns at the first failing step, so no key is handed out unless all of them pass.
Result<SecretString> srpHandshakeWith(const HandshakeDeps& deps, std::string_view data, IChannel& channel) {
  UserCtx user = TRY(syncData(deps, data, channel));
  srp::BigInt v = srp::NumberFromString(user.SrpVerifier.view()).first;
  srp::BigInt k = srp::NumberFromString(srp::SRPMultiplier).first;
  // B cannot be computed for an empty verifier: the exchange goes on with B zero and fails when
  // the session key is needed.
  auto [record, ignored] = srp::newSRP(true, &srp::SRPGroups().at(kHandshakeGroup), v, k);
  (void)ignored;
  TRY(exchangePartialKey(deps, record, channel));
  // The proof is bound to the user ID from the record, not to the name typed in; syncData has sent
  // the same ID to the client.
  TRY(challengeKey(deps, record, user.UserID, user.SrpSalt, channel));
  TRY(doubleCheck(deps, record, channel));
  // This key becomes the AES key of the connection, so its length must be one that
  // NewEncryptedChannel accepts.
  return record.Key();
}

Result<SecretString> srpHandshake(std::string_view data, IChannel& channel) {
  return srpHandshakeWith(HandshakeDeps{}, data, channel);
}

}  // namespace q9::ipc
