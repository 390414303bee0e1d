/*
 * Runs a TLS websocket endpoint and a plain HTTP file endpoint on one I/O thread, with a coroutine
 * for each connection. An upgrade request is checked against the device record before the
 * websocket opens; after that each message is recorded and, on known channels, answered. Callers
 * steer it from other threads in three ways: atomics for switches and counters, a mutex for the
 * device record, received messages and files, and tasks posted to the I/O thread for anything
 * touching live connections. Init must succeed before use, and Stop joins the thread before the
 * members are destroyed.
 */
#include "dev_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_codec.h"
#include "server_crypto.h"

namespace q9::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using WsStream = ws::stream<boost::asio::ssl::stream<beast::tcp_stream>>;

// Awaited operations return their error code as the first tuple element instead of throwing, so
// each coroutine can decide whether to go on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The channel is escaped, but data_json is inserted as it stands and must already be valid JSON.
// Envelope("user", "{}") gives {"channel":"user","data":{}}.
std::string Envelope(const std::string& channel, const std::string& data_json) {
  return std::string(R"({"channel":)") + Json(channel).dump() + R"(,"data":)" + data_json + "}";
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One upgraded websocket connection; lives on the I/O thread.
struct Session {
  Session(int id, tcp::socket socket, ssl::context& ctx) : id(id), ws(std::move(socket), ctx) {}
  int id;
  WsStream ws;
  // The front element is the message being written. push_back on a deque leaves references to
  // existing elements valid, so new messages can be queued while the write still reads from it.
  std::deque<std::string> queue;
  // True while a write is under way; the stream allows one at a time.
  bool writing = false;
  bool closed = false;

  // Queues the text and starts the write chain if none is running. self is the owning pointer to
  // this same session, handed on to keep it alive until the write completes.
  void Send(std::string text, const std::shared_ptr<Session>& self) {
    if (closed) return;
    queue.push_back(std::move(text));
    if (!writing) WriteNext(self);
  }
  void WriteNext(const std::shared_ptr<Session>& self) {
    if (queue.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    // The buffer refers to the queued string without copying it, so the element is popped in the
    // completion handler and not before.
    ws.async_write(asio::buffer(queue.front()), [self](beast::error_code ec, size_t) {
      self->queue.pop_front();
      if (ec) {
        self->writing = false;
        return;
      }
      self->WriteNext(self);
    });
  }
  // Cuts the TCP connection with no websocket close frame, so the peer sees a broken link. The
  // session stays in sessions_ here: its pending read fails and RunSession removes it, which lets
  // callers loop over the map while dropping.
  void Drop() {
    closed = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

class Server final : public DevServer {
 public:
  explicit Server(DevServerOptions options)
      : options_(std::move(options)),
        ssl_(ssl::context::tls_server),
        guard_(asio::make_work_guard(ioc_)),
        acceptor_(ioc_),
        http_acceptor_(ioc_),
        device_(options_.device) {}

  // The I/O thread uses the members, so it has to be joined before they are destroyed.
  ~Server() override { Stop(); }

  // Prepares certificates and both listeners first, then queues the two accept loops, and starts
  // the thread last. Any failure therefore returns with no thread running, and Stop then has
  // nothing to join.
  Error Init() {
    const std::string& dir = options_.cert_dir;
    if (Error err = EnsureCertificates(dir)) return err;
    boost::system::error_code ec;
    ssl_.use_certificate_chain_file(dir + "/server.pem", ec);
    if (!ec) ssl_.use_private_key_file(dir + "/server.key", ssl::context::pem, ec);
    if (ec) return Errorf("load server certificate from '{}': {}", dir, ec.message());
    if (Error err = Listen(acceptor_, options_.port)) return err;
    if (Error err = Listen(http_acceptor_, options_.http_port)) return err;
    asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    asio::co_spawn(ioc_, HttpLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
    Log(fmt::format("listening on wss://{}:{}/ws/v1/websocket, files on http://{}:{}/, CA {}", options_.bind_address,
                    port(), options_.bind_address, http_port(), ca_file()));
    return {};
  }

  // Both ports are written during Init before the thread starts and not changed afterwards, so
  // reading them needs no lock.
  uint16_t port() const override { return port_; }
  uint16_t http_port() const override { return http_port_; }
  std::string ca_file() const override { return options_.cert_dir + "/ca.pem"; }

  // The record is copied at each upgrade request and each message, so a change applies from the
  // next one on. Connections already open are not checked again.
  void SetDevice(const DeviceRecord& device) override {
    std::lock_guard lock(mutex_);
    device_ = device;
  }
  void SetDeviceStatus(const std::string& word) override {
    std::lock_guard lock(mutex_);
    device_.device_status = word;
  }
  void SetUsers(Json users) override {
    std::lock_guard lock(mutex_);
    device_.users = std::move(users);
  }
  // The two answer switches are read for each message and so affect open connections too. Stalling
  // is read for each accepted socket, and the refusal status once per upgrade request, where 0
  // means no forced refusal.
  void SetAnswerMetaKey(bool answer) override { answer_meta_key_ = answer; }
  void SetAnswerUsers(bool answer) override { answer_users_ = answer; }
  void SetStall(bool stall) override { stall_ = stall; }
  void SetRefuseStatus(int status) override { refuse_status_ = status; }

  // Returns how many sessions were handed the text, not how many peers received it. The text is
  // captured by value because the posted task may run after the caller has given up waiting.
  int Push(const std::string& channel, const std::string& data_json) override {
    std::string text = Envelope(channel, data_json);
    Log(">>> (push) " + text);
    return OnIoThread<int>([this, text] {
      int n = 0;
      for (auto& [id, session] : sessions_) {
        session->Send(text, session);
        ++n;
      }
      return n;
    });
  }

  void DropAll() override {
    Log("dropping every connection");
    OnIoThread<int>([this] {
      // Connections still in their handshake are not in sessions_ yet. Raising this count makes
      // RunSession drop them once their upgrade completes.
      ++drops_;
      for (auto& [id, session] : sessions_) session->Drop();
      for (auto& socket : stalled_) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
      stalled_.clear();
      return 0;
    });
  }

  // The key carries a leading slash so that it equals the request target. Serving the same name
  // again replaces the body, and the returned URL uses the port actually bound.
  std::string ServeFile(const std::string& name, std::string body) override {
    std::lock_guard lock(mutex_);
    files_["/" + name] = std::move(body);
    return fmt::format("http://{}:{}/{}", options_.bind_address, http_port_, name);
  }

  // announced_size is sent as the Content-Length. When it exceeds first_bytes, the client waits
  // for a remainder that does not come.
  std::string ServeStallingFile(const std::string& name, std::string first_bytes, size_t announced_size) override {
    std::lock_guard lock(mutex_);
    stalling_files_["/" + name] = {std::move(first_bytes), announced_size};
    return fmt::format("http://{}:{}/{}", options_.bind_address, http_port_, name);
  }

  std::string ServeRedirect(const std::string& name, std::string location, int status) override {
    std::lock_guard lock(mutex_);
    redirects_["/" + name] = {status, std::move(location)};
    return fmt::format("http://{}:{}/{}", options_.bind_address, http_port_, name);
  }

  std::vector<ReceivedMessage> Received() const override {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int Accepted() const override { return accepted_; }
  int Refused() const override { return refused_; }
  int OpenConnections() const override { return open_; }

  // Polls every 20 ms on the calling thread. The condition is tested before the deadline, so it is
  // evaluated at least once even with a zero timeout.
  bool WaitUntil(const std::function<bool(const DevServer&)>& done, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void Stop() override {
    // The exchange lets one call do the work; a later one, such as the destructor's after an
    // explicit Stop, returns at once.
    if (stopped_.exchange(true)) return;
    if (thread_.joinable()) {
      // Sockets and acceptors are in use on the I/O thread, so they are closed there. That must
      // come before the context stops, as posted tasks no longer run after that.
      OnIoThread<int>([this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        http_acceptor_.close(ignored);
        for (auto& [id, session] : sessions_) session->Drop();
        for (auto& socket : stalled_) socket.close(ignored);
        stalled_.clear();
        return 0;
      });
      guard_.reset();
      ioc_.stop();
      thread_.join();
    }
  }

 private:
  // Runs fn on the I/O thread and waits for its result. It must not be called from that thread,
  // which would then wait for itself until the timeout. With no thread running, or after ten
  // seconds, the caller gets a default value such as 0.
  template <class T>
  T OnIoThread(std::function<T()> fn) {
    if (!thread_.joinable()) return T{};
    // Shared with the posted task, so a task that runs after the timeout still has a valid promise
    // to fulfil.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::post(ioc_, [done, fn = std::move(fn)] { done->set_value(fn()); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return T{};
    return result.get();
  }

  void Log(const std::string& line) const {
    if (options_.verbose) std::cerr << "[dev-server] " << line << std::endl;
  }

  Error Listen(tcp::acceptor& acceptor, uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options_.bind_address, ec);
    if (ec) return Errorf("bad address '{}': {}", options_.bind_address, ec.message());
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind its port again while old connections linger. Each step here is
    // skipped once an earlier one has set ec.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on {}:{}: {}", options_.bind_address, port, ec.message());
    // Port 0 asks the system for a free port, so the real number is read back. Comparing addresses
    // then tells which of the two port fields it belongs to.
    uint16_t bound = acceptor.local_endpoint().port();
    (&acceptor == &acceptor_ ? port_ : http_port_) = bound;
    return {};
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) {
        // A closed acceptor ends the loop; after other errors it goes on accepting.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        continue;
      }
      if (stall_) {
        Log("stalling a new connection");
        // The socket stays open with no TLS handshake, so the client connects and then waits until
        // DropAll or Stop closes it.
        stalled_.push_back(std::move(socket));
        continue;
      }
      // Each connection gets its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(ioc_, RunSession(std::move(socket)), asio::detached);
    }
  }

  // Checks the signature and the client-info header of an upgrade request.
  Error CheckHeaders(const http::request<http::string_body>& req) {
    DeviceRecord device;
    {
      // Copied so that the lock is not held while the signature is verified.
      std::lock_guard lock(mutex_);
      device = device_;
    }
    std::string target(req.target());
    // "/ws/v1/websocket?a=1" splits into "/ws/v1/websocket" and "a=1". Without a question mark the
    // whole target is the path and the query is empty.
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (path != "/ws/v1/websocket") return Errorf("unknown path '{}'", path);
    // A signed header list would change the signing string, and the default form below is the one
    // built here.
    if (req.find("X-Q9-Sign-Headers") != req.end()) return Error::New("X-Q9-Sign-Headers is not supported here");
    // Must match the client's default form byte for byte. A GET with no query and no body gives
    // "GET /ws/v1/websocket  ", ending in two spaces.
    std::string sign_string = std::string(req.method_string()) + " " + path + " " + query + " " + req.body();

    auto info_it = req.find("X-Q9-User-Info");
    if (info_it == req.end()) return Error::New("missing X-Q9-User-Info");
    auto info_text = json::Base64Decode(std::string(info_it->value()));
    if (!info_text.ok()) return Errorf("X-Q9-User-Info is not Base64: {}", info_text.error());
    // With exceptions turned off, bad JSON yields a discarded value, which then fails the
    // is_object test.
    Json info = Json::parse(*info_text, nullptr, false);
    // Exactly these three keys are accepted. Writing the object out again must reproduce the text,
    // so extra whitespace is refused; the ordered type keeps the keys as received, so their order
    // does not matter.
    if (!info.is_object() || info.size() != 3 || !info.contains("tenant") || !info.contains("role") ||
        !info.contains("uuid") || Json(info).dump() != *info_text) {
      return Errorf("X-Q9-User-Info is not the expected object: {}", *info_text);
    }
    if (info["role"] != "device") return Errorf("role is {}", info["role"].dump());
    // An empty tenant or uuid in the device record turns off that comparison.
    if (!device.tenant.empty() && info["tenant"] != device.tenant)
      return Errorf("unknown tenant {}", info["tenant"].dump());
    if (!device.device_uuid.empty() && info["uuid"] != device.device_uuid) {
      return Errorf("unknown device {}", info["uuid"].dump());
    }

    auto sig_it = req.find("X-Q9-Signature");
    if (sig_it == req.end()) return Error::New("missing X-Q9-Signature");
    auto signature = json::Base64Decode(std::string(sig_it->value()));
    if (!signature.ok()) return Errorf("X-Q9-Signature is not Base64: {}", signature.error());
    // Tested after the header has been found and decoded, so a request without a Base64 signature
    // is refused even when no key is configured.
    if (device.public_key_pem.empty()) {
      Log("no device public key configured: signature not checked");
      return {};
    }
    auto good = VerifyRsaSha256(device.public_key_pem, sign_string, *signature);
    if (!good.ok()) return good.error();
    // Dumping as JSON puts quotes around the string, which makes trailing spaces visible in the
    // message.
    if (!*good) return Errorf("bad signature over {}", Json(sign_string).dump());
    return {};
  }

  // Takes a connection through TLS handshake, HTTP request, header check, upgrade and read loop. A
  // return before registration leaves the session out of the map and out of the open and accepted
  // counts.
  asio::awaitable<void> RunSession(tcp::socket socket) {
    int id = ++next_id_;
    // Remembered before the first suspension, so that a DropAll during the handshake can be
    // noticed later.
    const int drops_before = drops_;
    auto session = std::make_shared<Session>(id, std::move(socket), ssl_);
    auto& lowest = beast::get_lowest_layer(session->ws);
    // One 30-second limit covers both the TLS handshake and the reading of the request.
    lowest.expires_after(std::chrono::seconds(30));
    auto [hec] = co_await session->ws.next_layer().async_handshake(ssl::stream_base::server, kAwait);
    if (hec) {
      Log(fmt::format("#{} TLS handshake failed: {}", id, hec.message()));
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read as ordinary HTTP first, so its headers can be checked and a plain
    // response sent before any upgrade.
    auto [rec, n] = co_await http::async_read(session->ws.next_layer(), buffer, req, kAwait);
    if (rec) {
      Log(fmt::format("#{} reading the request failed: {}", id, rec.message()));
      co_return;
    }
    // Read once, so the decision and the status sent agree even if the setting changes meanwhile.
    int refuse = refuse_status_;
    Error check = ws::is_upgrade(req) ? CheckHeaders(req) : Error::New("not a websocket upgrade");
    if (check || refuse != 0) {
      // A forced status wins, even over a failed check. Otherwise a request that is no upgrade
      // gets 400 and a failed header check 401.
      int status = refuse != 0 ? refuse : (check && !ws::is_upgrade(req) ? 400 : 401);
      Log(fmt::format("#{} refused with {}: {}", id, status, check ? check.message() : "told to refuse"));
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = check ? check.message() : "refused";
      res.prepare_payload();
      res.keep_alive(false);
      // Counted before the answer goes out: a client that has read it finds the count made.
      ++refused_;
      co_await http::async_write(session->ws.next_layer(), res, kAwait);
      session->Drop();
      co_return;
    }
    // The request limit must not cut an open websocket. The websocket's own timeouts and pings are
    // switched off as well, so a connection may stay idle without limit.
    lowest.expires_never();
    ws::stream_base::timeout none{};
    none.handshake_timeout = ws::stream_base::none();
    none.idle_timeout = ws::stream_base::none();
    none.keep_alive_pings = false;
    session->ws.set_option(none);
    auto [aec] = co_await session->ws.async_accept(req, kAwait);
    if (aec) {
      Log(fmt::format("#{} upgrade failed: {}", id, aec.message()));
      co_return;
    }
    if (drops_ != drops_before) {
      // A drop came while this connection was being opened: it is dropped like the open ones.
      Log(fmt::format("#{} dropped while connecting", id));
      session->Drop();
      co_return;
    }
    // Nothing suspends between the drop check and this insert, so a DropAll either raised the
    // count earlier or finds the session here. Inserting before counting means that a caller who
    // sees Accepted rise can already push to it.
    sessions_[id] = session;
    ++open_;
    ++accepted_;
    Log(fmt::format("#{} connected", id));
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await session->ws.async_read(message, kAwait);
      if (ec) {
        Log(fmt::format("#{} closed: {}", id, ec.message()));
        break;
      }
      Handle(session, beast::buffers_to_string(message.data()));
    }
    // A write handler may still hold the session after this point; the flag stops it from starting
    // another write.
    session->closed = true;
    sessions_.erase(id);
    --open_;
  }

  // Stores the message for Received and, if configured, appends one JSON line to the record file.
  // The file is written under the mutex, so lines do not mix.
  void Record(int id, const std::string& channel, const std::string& data) {
    ReceivedMessage msg{channel, data, id, std::chrono::system_clock::now()};
    std::lock_guard lock(mutex_);
    received_.push_back(msg);
    if (!options_.record_file.empty()) {
      std::ofstream out(options_.record_file, std::ios::app);
      Json data_json = Json::parse(data, nullptr, false);
      // Data that does not parse is written as a JSON string, which keeps the line valid.
      Json line{{"connection", id}, {"channel", channel}, {"data", data_json.is_discarded() ? Json(data) : data_json}};
      out << line.dump() << "\n";
    }
  }

  // Records each message before answering it, so a client holding a reply can rely on the message
  // being in Received. Text that is not an envelope is recorded under an empty channel.
  void Handle(const std::shared_ptr<Session>& session, const std::string& text) {
    Json envelope = Json::parse(text, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("channel") || !envelope["channel"].is_string()) {
      Log(fmt::format("#{} <<< not an envelope: {}", session->id, text));
      Record(session->id, "", text);
      return;
    }
    std::string channel = envelope["channel"];
    // The data is serialised again, so its whitespace may differ from what was sent. Missing data
    // becomes an empty string.
    std::string data = envelope.contains("data") ? envelope["data"].dump() : "";
    Log(fmt::format("#{} <<< [{}] {}", session->id, channel, data));
    Record(session->id, channel, data);

    DeviceRecord device;
    {
      std::lock_guard lock(mutex_);
      device = device_;
    }
    auto reply = [&](const std::string& ch, const Json& payload) {
      std::string out = Envelope(ch, payload.dump());
      Log(fmt::format("#{} >>> {}", session->id, out));
      session->Send(out, session);
    };
    // Messages on channels not named here are recorded and logged but get no answer.
    if (channel == "deviceMetaKey") {
      if (!answer_meta_key_) {
        Log("not answering deviceMetaKey");
        return;
      }
      auto sealed = SealAesGcm(device.master_key, device.device_key);
      if (!sealed.ok()) {
        Log("cannot seal the master key: " + sealed.error().message());
        return;
      }
      // The sealed bytes are binary and need Base64 to travel in JSON.
      reply("deviceMetaKey", Json{{"key", json::Base64Encode(*sealed)}});
    } else if (channel == "deviceStatus") {
      reply("deviceStatus", Json{{"status", device.device_status}});
    } else if (channel == "user") {
      if (!answer_users_) {
        Log("not answering user");
        return;
      }
      reply("user", AnswerUsers(device, envelope.contains("data") ? envelope["data"] : Json()));
    }
  }

  // Sorts each requested user into one list, with forbidden checked first. An entry that is not an
  // object or has no string id is skipped, and a user whose version the client already holds
  // appears in no list.
  static Json AnswerUsers(const DeviceRecord& device, const Json& request) {
    Json answer{{"notFound", Json::array()}, {"forbidden", Json::array()}, {"users", Json::array()}, {"idType", ""}};
    if (!request.is_object()) return answer;
    std::string id_type = request.value("idType", "");
    answer["idType"] = id_type;
    if (!request.contains("users") || !request["users"].is_array()) return answer;
    // User names compare without regard to case; under any other id type the id must match
    // exactly.
    bool by_name = id_type == "Username";
    for (const Json& wanted : request["users"]) {
      if (!wanted.is_object() || !wanted.contains("id") || !wanted["id"].is_string()) continue;
      std::string id = wanted["id"];
      // A missing or non-integer version counts as 0, which asks for the user whatever version is
      // stored.
      int64_t version =
          wanted.contains("version") && wanted["version"].is_number_integer() ? wanted["version"].get<int64_t>() : 0;
      bool forbidden = false;
      for (const std::string& f : device.forbidden)
        forbidden = forbidden || (by_name ? Lower(f) == Lower(id) : f == id);
      if (forbidden) {
        answer["forbidden"].push_back(id);
        continue;
      }
      const Json* found = nullptr;
      for (const Json& user : device.users) {
        std::string key = user.value(by_name ? "username" : "id", "");
        // The loop runs to the end, so with duplicate keys the last user wins.
        if (by_name ? Lower(key) == Lower(id) : key == id) found = &user;
      }
      // With version 5 stored, a request holding 4 gets the user, one holding 5 gets nothing, and
      // one with 0 gets the user.
      if (found == nullptr) {
        answer["notFound"].push_back(id);
      } else if (found->value("version", int64_t{0}) > version || version == 0) {
        answer["users"].push_back(*found);
      }
    }
    return answer;
  }

  // This loop does not look at the stall switch, so files are still served while websocket
  // connections stall.
  asio::awaitable<void> HttpLoop() {
    for (;;) {
      auto [ec, socket] = co_await http_acceptor_.async_accept(kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || !http_acceptor_.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc_, ServeHttp(std::move(socket)), asio::detached);
    }
  }

  // Answers one request per connection, whatever its method. If a name is registered in several
  // ways, a redirect wins over a stalling file, and that over a normal file.
  asio::awaitable<void> ServeHttp(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(30));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, kAwait);
    if (rec) co_return;
    std::string target(req.target());
    std::optional<std::string> body;
    std::optional<std::pair<std::string, size_t>> stalling;
    std::optional<std::pair<int, std::string>> redirect;
    {
      // The entries are copied out so that the mutex is released before the coroutine suspends on
      // a write.
      std::lock_guard lock(mutex_);
      auto it = files_.find(target);
      if (it != files_.end()) body = it->second;
      auto st = stalling_files_.find(target);
      if (st != stalling_files_.end()) stalling = st->second;
      auto re = redirects_.find(target);
      if (re != redirects_.end()) redirect = re->second;
    }
    if (redirect) {
      Log(fmt::format("HTTP {} {} -> {} {}", std::string(req.method_string()), target, redirect->first,
                      redirect->second));
      http::response<http::string_body> res{static_cast<http::status>(redirect->first), req.version()};
      res.set(http::field::location, redirect->second);
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(stream, res, kAwait);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (stalling) {
      Log(fmt::format("HTTP {} {} -> 200, then stalling", std::string(req.method_string()), target));
      // Written by hand because prepare_payload would set the length of the real body. Announcing
      // 1000 with 10 bytes given leaves the client waiting for 990.
      auto head = std::make_shared<std::string>(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n{}",
                      stalling->second, stalling->first));
      stream.expires_never();
      co_await asio::async_write(stream.socket(), asio::buffer(*head), kAwait);
      // Moving the socket out keeps it open after this coroutine ends, until DropAll or Stop
      // closes it.
      stalled_.push_back(stream.release_socket());
      co_return;
    }
    Log(fmt::format("HTTP {} {} -> {}", std::string(req.method_string()), target, body ? 200 : 404));
    http::response<http::string_body> res{body ? http::status::ok : http::status::not_found, req.version()};
    res.set(http::field::content_type, body ? "application/octet-stream" : "text/html");
    res.body() = body ? *body : "<html><body>404 page not found</body></html>";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, kAwait);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Not changed after construction, so both threads read it without a lock. SetDevice and its
  // relatives alter device_, not the copy in here.
  DevServerOptions options_;
  // Declared before the guard, acceptors and sockets that use it, so it is destroyed after them.
  asio::io_context ioc_;
  ssl::context ssl_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  tcp::acceptor http_acceptor_;
  std::thread thread_;
  uint16_t port_ = 0;
  uint16_t http_port_ = 0;

  // I/O thread only.
  std::map<int, std::shared_ptr<Session>> sessions_;
  std::vector<tcp::socket> stalled_;
  int next_id_ = 0;
  int drops_ = 0;  // DropAll calls so far

  // Set by callers and read on the I/O thread; the counters below go the other way.
  std::atomic<bool> answer_meta_key_{true};
  std::atomic<bool> answer_users_{true};
  std::atomic<bool> stall_{false};
  std::atomic<int> refuse_status_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;  // guards the fields below
  DeviceRecord device_;
  std::vector<ReceivedMessage> received_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<std::string, size_t>> stalling_files_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
};

}  // namespace

Error EnsureCertificates(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // All three files must be present, otherwise the set is made again. A lookup error counts as a
  // missing file instead of throwing.
  if (fs::exists(dir + "/ca.pem", ec) && fs::exists(dir + "/server.pem", ec) && fs::exists(dir + "/server.key", ec)) {
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) return Errorf("cannot create '{}': {}", dir, ec.message());
  return MakeCertificates(dir);
}

Result<std::unique_ptr<DevServer>> DevServer::Start(DevServerOptions options) {
  // Building the server and starting its thread can throw, which becomes an Error here. If Init
  // fails, the server is destroyed on the way out.
  try {
    auto server = std::make_unique<Server>(std::move(options));
    if (Error err = server->Init()) return err;
    return std::unique_ptr<DevServer>(std::move(server));
  } catch (const std::exception& e) {
    return Errorf("development server: {}", e.what());
  }
}

}  // namespace q9::tools
