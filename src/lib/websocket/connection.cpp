/*
 * Prepares and opens the authenticated websocket. It builds the URL from the domain, signs a GET
 * request for it, adds the client information as a second header and hands everything to Dial. Any
 * failure on the way ends the attempt before a network connection is opened.
 */
#include "websocket/connection.h"

#include "websocket/log.h"
#include "websocket/signing/signing.h"

namespace q9::websocket {

Result<std::shared_ptr<ConnectionInterface>> GetConnection(const std::string& device_id, const std::string& tenant,
                                                           const std::string& domain, const std::string& private_key) {
  const std::string url = "wss://" + domain + "/ws/v1/websocket";
  LOG_INFO(log, "serverAddr is '{}'", url);
  // The signature covers a request for the same URL that is dialled below, so the two must change
  // together.
  Result<signing::Request> request = signing::NewRequest("GET", url);
  if (!request.ok()) return request.error();
  Result<std::string> signature = signing::getSignData(private_key, *request);
  if (!signature.ok()) return signature.error();
  Result<std::string> client_info = signing::getClientInfoHeader(device_id, tenant);
  if (!client_info.ok()) return client_info.error();
  LOG_DEBUG(log, "Connection Info '{}'", *client_info);

  DialRequest dial;
  dial.url = url;
  dial.headers = {{"X-Q9-Signature", *signature}, {"X-Q9-User-Info", *client_info}};
  Result<std::shared_ptr<ConnectionInterface>> conn = Dial(dial);
  if (!conn.ok()) {
    LOG_WARNING(log, "Fail to dial");
    return conn.error();
  }
  return conn;
}

}  // namespace q9::websocket
