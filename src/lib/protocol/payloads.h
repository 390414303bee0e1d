// Every payload exchanged with the management server, each declared once with its JSON field
// table. Keys are listed in wire order; encoding writes them in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_codec.h"

namespace q9::protocol {

// ---- Agent to server ------------------------------------------------------------------------

// Request of the device's master key; encoded as "{}".
struct GetDeviceMetaKey {};
// The pointer only selects the overload and is not read. An empty tuple means no keys, hence "{}".
inline auto JsonFieldsOf(const GetDeviceMetaKey*) { return std::tuple<>(); }

// Request of the device status; encoded as "{}".
struct GetDeviceStatus {};
// Works as for GetDeviceMetaKey: the type alone is the question, and the channel tells the two
// apart on the wire.
inline auto JsonFieldsOf(const GetDeviceStatus*) { return std::tuple<>(); }

// Strings start empty and numbers at zero, so a record filled only in part still has defined
// values and can be compared as a whole.
struct SystemInfo {
  std::string platform;
  std::string hostname;
  std::string agentVersion;
  std::string agentApiVersion;
  std::string cpuBrand;
  int32_t cpuPhysicalCores = 0;
  int32_t cpuLogicalCores = 0;
  // Wider than the core counts: a signed 32-bit field ends at 2147483647, which a size in bytes
  // passes at 2 GiB.
  int64_t memory = 0;
  std::string uuid;
  std::string serialNumber;
  std::string os;
  std::string osVersion;
  std::string arch;
  bool operator==(const SystemInfo&) const = default;
};
// The order of this table, not that of the struct, decides the order on the wire. A new member
// needs an entry here as well, or the codec does not see it.
Q9_JSON_FIELDS(SystemInfo, Q9_FIELD("platform", platform), Q9_FIELD("hostname", hostname),
               Q9_FIELD("agentVersion", agentVersion), Q9_FIELD("agentApiVersion", agentApiVersion),
               Q9_FIELD("cpuBrand", cpuBrand), Q9_FIELD("cpuPhysicalCores", cpuPhysicalCores),
               Q9_FIELD("cpuLogicalCores", cpuLogicalCores), Q9_FIELD("memory", memory), Q9_FIELD("uuid", uuid),
               Q9_FIELD("serialNumber", serialNumber), Q9_FIELD("os", os), Q9_FIELD("osVersion", osVersion),
               Q9_FIELD("arch", arch))

struct SystemStatus {
  // A point in time, not a duration: a machine booted at 1700000000 still reports that value an
  // hour later, and the elapsed 3600 seconds come from subtracting it from the current time.
  int64_t uptime = 0;  // time of the last boot, seconds since 1970-01-01 UTC
  int64_t storageTotal = 0;
  int64_t storageUsage = 0;
  // Has no third state, so a value that was never filled in reads the same as an unencrypted disk.
  bool diskEncrypted = false;
  std::string primaryIp;
  bool operator==(const SystemStatus&) const = default;
};
Q9_JSON_FIELDS(SystemStatus, Q9_FIELD("uptime", uptime), Q9_FIELD("storageTotal", storageTotal),
               Q9_FIELD("storageUsage", storageUsage), Q9_FIELD("diskEncrypted", diskEncrypted),
               Q9_FIELD("primaryIp", primaryIp))

struct GetSingleUser {
  // How this text is to be read depends on the idType of the enclosing GetUsers; the entry itself
  // does not say.
  std::string id;
  int64_t version = 0;
  bool operator==(const GetSingleUser&) const = default;
};
Q9_JSON_FIELDS(GetSingleUser, Q9_FIELD("id", id), Q9_FIELD("version", version))

inline constexpr std::string_view kIdTypeID = "ID";
// Both values go out exactly as spelled, capitals included.
inline constexpr std::string_view kIdTypeUsername = "Username";

// One idType covers the whole list, so entries identified in different ways need separate
// requests.
struct GetUsers {
  std::vector<GetSingleUser> users;
  std::string idType;  // kIdTypeID or kIdTypeUsername
  bool operator==(const GetUsers&) const = default;
};
Q9_JSON_FIELDS(GetUsers, Q9_FIELD("users", users), Q9_FIELD("idType", idType))

// One element of the "log" array.
struct ActivityMessage {
  std::string level;
  // The unit differs from SystemStatus::uptime. A count of seconds stored here would be taken as
  // milliseconds, placing 1700000000 on 20 January 1970.
  int64_t timestamp = 0;  // milliseconds since 1970-01-01 UTC
  std::string actor;
  std::string event;
  bool operator==(const ActivityMessage&) const = default;
};
Q9_JSON_FIELDS(ActivityMessage, Q9_FIELD("level", level), Q9_FIELD("timestamp", timestamp), Q9_FIELD("actor", actor),
               Q9_FIELD("event", event))

struct DeviceLogMessage {
  // Names the one file that all entries of `logs` belong to; lines of a second file need a second
  // record.
  std::string file;
  std::vector<std::string> logs;
  bool operator==(const DeviceLogMessage&) const = default;
};
Q9_JSON_FIELDS(DeviceLogMessage, Q9_FIELD("file", file), Q9_FIELD("logs", logs))

// ---- Server to agent ------------------------------------------------------------------------

struct DeviceStatusMessage {
  // Kept as plain text, so decoding accepts any string and judging the value is left to the
  // handler.
  std::string status;
  bool operator==(const DeviceStatusMessage&) const = default;
};
Q9_JSON_FIELDS(DeviceStatusMessage, Q9_FIELD("status", status))

struct DeviceMetaKeyMessage {
  // Must be Base64-decoded and then unsealed before it can serve as a key. The text form is needed
  // because a JSON string cannot carry arbitrary bytes.
  std::string key;  // the sealed master key, standard Base64
  bool operator==(const DeviceMetaKeyMessage&) const = default;
};
Q9_JSON_FIELDS(DeviceMetaKeyMessage, Q9_FIELD("key", key))

struct NotifyDeviceMessage {
  // An action outside this list still decodes, since only the JSON type is checked; the handler
  // has to deal with it.
  std::string action;  // "fullsync", "approve", "remove"
  bool operator==(const NotifyDeviceMessage&) const = default;
};
Q9_JSON_FIELDS(NotifyDeviceMessage, Q9_FIELD("action", action))

struct UserInfo {
  std::string id;
  std::string username;
  std::string displayName;
  std::string hashType;
  std::string hashMeta;
  // Two characters stand for each byte, so the text has to be converted before any arithmetic with
  // it.
  std::string srpVerifier;  // hexadecimal
  std::string srpSalt;      // hexadecimal
  // Text rather than a boolean: compare it with the exact spelling, capitals included.
  std::string userStatus;   // "Active" or "Disabled"
  // Starts at 0, as gid does, which is also what an explicit 0 from the server gives.
  int64_t uid = 0;
  int64_t gid = 0;
  std::string totpKey;
  std::string privilege;
  int64_t version = 0;
  bool operator==(const UserInfo&) const = default;
};
Q9_JSON_FIELDS(UserInfo, Q9_FIELD("id", id), Q9_FIELD("username", username), Q9_FIELD("displayName", displayName),
               Q9_FIELD("hashType", hashType), Q9_FIELD("hashMeta", hashMeta), Q9_FIELD("srpVerifier", srpVerifier),
               Q9_FIELD("srpSalt", srpSalt), Q9_FIELD("userStatus", userStatus), Q9_FIELD("uid", uid),
               Q9_FIELD("gid", gid), Q9_FIELD("totpKey", totpKey), Q9_FIELD("privilege", privilege),
               Q9_FIELD("version", version))

// The answer to GetUsers.
struct UserInfos {
  // An answer can be partial: this list and `forbidden` hold plain strings, while full records
  // appear only in `users`.
  std::vector<std::string> notFound;
  std::vector<std::string> forbidden;
  std::vector<UserInfo> users;
  std::string idType;
  bool operator==(const UserInfos&) const = default;
};
Q9_JSON_FIELDS(UserInfos, Q9_FIELD("notFound", notFound), Q9_FIELD("forbidden", forbidden), Q9_FIELD("users", users),
               Q9_FIELD("idType", idType))

struct UserChangeMessage {
  std::string id;
  std::string username;
  std::string event;
  // A string field: structured content has to arrive as quoted text, because a JSON object here
  // has the wrong type and fails the decode.
  std::string meta;
  int64_t version = 0;
  bool operator==(const UserChangeMessage&) const = default;
};
Q9_JSON_FIELDS(UserChangeMessage, Q9_FIELD("id", id), Q9_FIELD("username", username), Q9_FIELD("event", event),
               Q9_FIELD("meta", meta), Q9_FIELD("version", version))

struct GroupChangeMessage {
  // Unlike UserChangeMessage there is no id or name key, so whatever identifies the group has to
  // come from `event` or `meta`.
  std::string event;
  std::string meta;
  int64_t version = 0;
  bool operator==(const GroupChangeMessage&) const = default;
};
Q9_JSON_FIELDS(GroupChangeMessage, Q9_FIELD("event", event), Q9_FIELD("meta", meta), Q9_FIELD("version", version))

struct CommandMessage {
  std::string uuid;
  std::string script;
  std::string action;
  int64_t timestamp = 0;
  bool operator==(const CommandMessage&) const = default;
};
Q9_JSON_FIELDS(CommandMessage, Q9_FIELD("uuid", uuid), Q9_FIELD("script", script), Q9_FIELD("action", action),
               Q9_FIELD("timestamp", timestamp))

struct ErrorMessage {
  // The default 0 is neither of the two codes listed here.
  int64_t code = 0;  // 3: device removed; 4: another device has the same identity
  std::string message;
  int64_t timestamp = 0;
  bool operator==(const ErrorMessage&) const = default;
};
Q9_JSON_FIELDS(ErrorMessage, Q9_FIELD("code", code), Q9_FIELD("message", message), Q9_FIELD("timestamp", timestamp))

struct DeviceUpgrade {
  // The version parts are texts and must be converted before they are ordered: as strings, "10"
  // sorts before "9".
  std::string major;
  std::string minor;
  std::string hotfix;
  // The only key in these tables with an underscore; the spelling is part of the wire format.
  std::string build_number;
  std::string url;
  std::string checksum;
  bool operator==(const DeviceUpgrade&) const = default;
};
Q9_JSON_FIELDS(DeviceUpgrade, Q9_FIELD("major", major), Q9_FIELD("minor", minor), Q9_FIELD("hotfix", hotfix),
               Q9_FIELD("build_number", build_number), Q9_FIELD("url", url), Q9_FIELD("checksum", checksum))

// ---- Connection request header --------------------------------------------------------------

// Travels in a header of the connection request, not as a message.
struct WebsocketClientInfo {
  std::string tenant;
  // Preset, so a caller that fills in only the tenant and uuid still announces itself as a device.
  std::string role = "device";
  std::string uuid;  // the device identifier
  bool operator==(const WebsocketClientInfo&) const = default;
};
Q9_JSON_FIELDS(WebsocketClientInfo, Q9_FIELD("tenant", tenant), Q9_FIELD("role", role), Q9_FIELD("uuid", uuid))

}  // namespace q9::protocol
