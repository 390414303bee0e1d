// The agent's endpoint as a Unix stream socket, driven non-blocking with poll so that connecting,
// reading and writing each end by the caller's deadline.
#include "signin/agent_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace q9::signin {

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kRuntimeFolder = "/run/";
// A listener whose backlog is full refuses at once; try again this often until the deadline.
constexpr int kBusyRetryMillis = 10;

Error Errno(std::string_view what, int code) { return Errorf("{}: {}", what, std::strerror(code)); }

// Milliseconds left until `deadline` for poll, at least 0, at most what an int holds.
int MillisLeft(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; ErrAgentTimeout at the deadline.
Error WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return ErrAgentTimeout;
    if (errno != EINTR) return Errno("poll", errno);
  }
}

// The kernel's record of who listens on the socket: it names the process that called listen, and
// no one can forge it.
Error CheckServer(int fd, const std::string& path, TrustedServer trust) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Errno("peer credentials of " + path, errno);
  if (TrustsSocketServer(peer.uid, ::geteuid(), trust)) return {};
  return Wrap(fmt::format("{}: {} is served by uid {}, not by root", ErrUntrustedAgent.text(), path, peer.uid),
              ErrUntrustedAgent);
}

class UnixSocket final : public AgentSocket {
 public:
  explicit UnixSocket(int fd) : fd_(fd) {}
  ~UnixSocket() override { ::close(fd_); }
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  Result<size_t> Read(char* buffer, size_t size, Clock::time_point deadline) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("read", errno);
      TRY(WaitFor(fd_, POLLIN, deadline));
    }
  }

  Error Write(std::string_view bytes, Clock::time_point deadline) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: an agent that hung up must not raise SIGPIPE in the host process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write", errno);
      TRY(WaitFor(fd_, POLLOUT, deadline));
    }
    return {};
  }

 private:
  const int fd_;
};

}  // namespace

std::string AgentEndpoint(std::string_view name) {
  std::string_view base = name;
  if (size_t cut = base.find_last_of("\\/"); cut != std::string_view::npos) base = base.substr(cut + 1);
  std::string safe;
  for (char c : base) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    safe.push_back(ok ? c : '_');
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "pipe";
  return std::string(kRuntimeFolder) + safe + ".sock";
}

Result<std::unique_ptr<AgentSocket>> DialAgent(std::string_view name_or_path, std::chrono::milliseconds timeout,
                                               TrustedServer trust) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string path = name_or_path.starts_with(kPipePrefix) ? AgentEndpoint(name_or_path) : std::string(name_or_path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Errorf("invalid pipe path {}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket", errno);
  auto socket = std::make_unique<UnixSocket>(fd);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int code = errno;
    if (code == EINTR) continue;
    if (code == EINPROGRESS) {
      TRY(WaitFor(fd, POLLOUT, deadline));
      int failure = 0;
      socklen_t len = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) return Errno("connect " + path, errno);
      if (failure != 0) return Errno("connect " + path, failure);
      break;
    }
    if (code != EAGAIN) return Errno("connect " + path, code);
    // The listener's backlog is full: it may take us shortly.
    if (MillisLeft(deadline) == 0) return ErrAgentTimeout;
    ::poll(nullptr, 0, std::min(kBusyRetryMillis, MillisLeft(deadline)));
  }
  TRY(CheckServer(fd, path, trust));
  return std::unique_ptr<AgentSocket>(std::move(socket));
}

}  // namespace q9::signin
