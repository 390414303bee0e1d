// A development management server: a TLS websocket server that speaks the agent's wire catalogue,
// so that a person or a test can run the agent for real without the production service.
//
// It checks both connection headers (the signature against the device's public key), answers
// "deviceMetaKey" with the master key sealed under the device key, "deviceStatus" with the word
// it is told and "user" queries from its user list, records every message it receives, and can
// push any message, drop every connection, stall new ones, or serve files over plain HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "device_record.h"

namespace q9::tools {

struct DevServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;       // 0 picks a free port
  uint16_t http_port = 0;  // plain HTTP file server; 0 picks a free port
  // Folder holding "ca.pem", "server.pem" and "server.key"; made (with a new CA) when missing.
  std::string cert_dir;
  DeviceRecord device;
  std::string record_file;  // every received message appended as one JSON line; empty: none
  bool verbose = true;      // print traffic on standard error
};

struct ReceivedMessage {
  std::string channel;
  std::string data;  // raw JSON text of "data"
  int connection = 0;
  std::chrono::system_clock::time_point at;
};

class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> Start(DevServerOptions options);
  virtual ~DevServer() = default;

  virtual uint16_t port() const = 0;
  virtual uint16_t http_port() const = 0;
  // The CA certificate a client must trust ("ca.pem" in the certificate folder).
  virtual std::string ca_file() const = 0;

  // Replaces what the server knows about the device.
  virtual void SetDevice(const DeviceRecord& device) = 0;
  virtual void SetDeviceStatus(const std::string& word) = 0;
  virtual void SetUsers(nlohmann::ordered_json users) = 0;
  // Whether "deviceMetaKey" is answered (default yes).
  virtual void SetAnswerMetaKey(bool answer) = 0;
  // Whether "user" queries are answered (default yes).
  virtual void SetAnswerUsers(bool answer) = 0;
  // While set, new TCP connections are accepted and then left without any answer.
  virtual void SetStall(bool stall) = 0;
  // While set, new connections are refused at the websocket upgrade with this HTTP status.
  virtual void SetRefuseStatus(int status) = 0;

  // Sends one envelope to every open connection; the number of connections it went to.
  virtual int Push(const std::string& channel, const std::string& data_json) = 0;
  // Closes every open connection at once.
  virtual void DropAll() = 0;
  // Serves `body` at "/<name>" of the HTTP file server and returns the URL.
  virtual std::string ServeFile(const std::string& name, std::string body) = 0;
  // Serves "/<name>" as a body of `announced_size` bytes of which only `first_bytes` are sent;
  // the connection then stays silent until dropped.
  virtual std::string ServeStallingFile(const std::string& name, std::string first_bytes, size_t announced_size) = 0;
  // Answers "/<name>" with `status` (a redirection) and the header "Location: <location>"; returns
  // the URL.
  virtual std::string ServeRedirect(const std::string& name, std::string location, int status = 302) = 0;

  virtual std::vector<ReceivedMessage> Received() const = 0;
  // Successful upgrades and refused attempts so far.
  virtual int Accepted() const = 0;
  virtual int Refused() const = 0;
  virtual int OpenConnections() const = 0;
  // Waits until `done` holds (checked on every change) or the timeout passes.
  virtual bool WaitUntil(const std::function<bool(const DevServer&)>& done, std::chrono::milliseconds timeout) = 0;

  virtual void Stop() = 0;
};

// Makes a CA and a server certificate for localhost, 127.0.0.1 and ::1 in `dir` unless the three
// files are there already.
Error EnsureCertificates(const std::string& dir);

}  // namespace q9::tools
