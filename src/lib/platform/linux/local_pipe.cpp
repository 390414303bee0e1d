// The local pipe as a Unix stream socket: created with mode 0600 under /run (or $Q9_PIPE_PATH),
// with the peer's account taken from SO_PEERCRED at accept.
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file.h"
#include "platform/linux/pipe_peer.h"

namespace q9::platform {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kRuntimeFolder = "/run/";
// A client that stops reading cannot hold a writer longer than this.
constexpr int kSendTimeoutSeconds = 120;

Error Errno(std::string_view what, int code) { return Errorf("{}: {}", what, SystemErrorText(code)); }

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the ending NUL, which the zeroed struct supplies: with its 108 bytes
  // on Linux, the longest path is 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Errorf("invalid pipe path {}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Turns a deadline into poll's timeout, where -1 waits forever and 0 only checks. Rounding up
// keeps poll from giving up early: 0.3 ms left becomes 1, not 0. A deadline already past gives 0,
// so Read still picks up bytes that have arrived.
int PollMillis(PipeClock::time_point deadline) {
  if (deadline == kPipeNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  if (left > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(left);
}

// A connected stream socket that owns its descriptor; fd_ is -1 once closed. Read and Write take
// no lock, so Interrupt can reach a socket they are blocked on.
class SocketConnection final : public PipeConnection {
 public:
  SocketConnection(int fd, PipePeer peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketConnection() override { (void)Close(); }

  // Returns as soon as some bytes are there, perhaps fewer than asked for; for a nonzero size, 0
  // means the peer has ended its stream. With a deadline, poll waits first and an interrupted wait
  // recomputes the time left; without one, recv itself blocks.
  Result<size_t> Read(char* buffer, size_t size, PipeClock::time_point deadline) override {
    int fd = fd_.load();
    if (fd < 0) return Error::New("use of closed pipe connection");
    for (;;) {
      if (deadline != kPipeNoDeadline) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, PollMillis(deadline));
        if (ready < 0) {
          if (errno == EINTR) continue;
          return Errno("poll", errno);
        }
        if (ready == 0) return Error(ErrPipeTimeout);
      }
      ssize_t n = ::recv(fd, buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Errno("read", errno);
    }
  }

  Error Write(std::string_view bytes) override {
    int fd = fd_.load();
    if (fd < 0) return Error::New("use of closed pipe connection");
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
      // the process. send may take only part of the bytes, so the loop goes on with the rest.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // shutdown wakes a blocked Read or Write while the descriptor number stays taken. The mutex
  // keeps Close from freeing that number between the load and the shutdown, when it could already
  // name another file.
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  Error Close() override {
    std::lock_guard lock(mutex_);
    int fd = fd_.exchange(-1);
    if (fd < 0) return {};
    if (::close(fd) != 0) return Errno("close", errno);
    return {};
  }

  [[nodiscard]] const PipePeer& Peer() const override { return peer_; }

 private:
  std::mutex mutex_;  // orders Interrupt against Close
  std::atomic<int> fd_;
  const PipePeer peer_;
};

// Accept waits on the listening socket and on an eventfd that Close signals. Close leaves both
// descriptors open for an Accept still running in another thread; the destructor closes them, so
// Accept must have returned before destruction.
class SocketListener final : public PipeListener {
 public:
  SocketListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~SocketListener() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<PipeConnection>> Accept() override {
    for (;;) {
      if (closed_.load()) return Error(ErrPipeClosed);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(p, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Errno("poll", errno);
      }
      if (closed_.load() || (p[1].revents & POLLIN)) return Error(ErrPipeClosed);
      // The listening socket is non-blocking: if the client gives up between poll and accept, this
      // fails and the loop polls again rather than hanging.
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        int code = errno;
        if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO) {
          continue;
        }
        // When descriptors or memory run out, the connection may stay queued and poll would report
        // it again at once, so retrying here could spin. The distinct error leaves the next
        // attempt to the caller.
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
          return Wrap(fmt::format("accept: {}", SystemErrorText(code)), ErrPipeAcceptBusy);
        }
        if (closed_.load()) return Error(ErrPipeClosed);
        return Errno("accept", code);
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      uint32_t peer = UINT32_MAX;  // unknown: never trusted
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        peer = static_cast<uint32_t>(cred.uid);
      }
      timeval send_limit{kSendTimeoutSeconds, 0};
      (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      return std::unique_ptr<PipeConnection>(std::make_unique<SocketConnection>(conn, PeerOfUserId(peer)));
    }
  }

  // The flag makes later calls do nothing. The eventfd is never read, so once signalled it stays
  // readable and wakes later polls too. The remaining steps run even when an earlier one fails,
  // and the first error is the one returned.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    Error result;
    if (::write(wake_, &one, sizeof one) < 0) result = Errno("wake", errno);
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN && !result) result = Errno("shutdown", errno);
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      if (::unlink(path_.c_str()) != 0 && !result) result = Errno("unlink", errno);
    }
    return result;
  }

 private:
  const int fd_;
  const int wake_;
  const std::string path_;
  // Device and inode of the socket file as bound, so that Close does not delete one that another
  // listener has since put at the same path.
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Removes a socket left behind by an agent that is gone; refuses to touch anything else.
Error RemoveStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errno("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("{} exists and is not a socket", path);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return Errno("socket", errno);
  // A probe connection tells live from stale: success means someone is listening, ECONNREFUSED
  // that the file has no listener, ENOENT that it vanished meanwhile.
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int code = errno;
  ::close(probe);
  if (rc == 0) return Errorf("{} is in use by another process", path);
  if (code != ECONNREFUSED && code != ENOENT) return Errno("connect " + path, code);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("unlink " + path, errno);
  return {};
}

}  // namespace

// A non-empty Q9_PIPE_PATH replaces the whole result. Otherwise the part after the last slash or
// backslash is kept and each byte outside the allowed set becomes '_': \\.\pipe\my agent gives
// /run/my_agent.sock. An empty name, or one that would mean a folder, becomes "pipe".
std::string LocalPipePath(std::string_view name) {
  if (const char* env = std::getenv("Q9_PIPE_PATH"); env != nullptr && *env != '\0') return env;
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

Result<std::unique_ptr<PipeListener>> ListenLocalPipe(std::string_view name) {
  std::string path = LocalPipePath(name);
  sockaddr_un addr = TRY(SocketAddress(path));
  TRY(RemoveStaleSocket(path, addr));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket", errno);
  auto fail = [&](std::string_view what, int code) -> Error {
    ::close(fd);
    return Errno(what, code);
  };
  // bind creates the socket file and fails if the path exists, so a failure here leaves the file
  // alone; the later failures unlink it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind " + path, errno);
  // Owner only, set before anyone can connect: listen() comes after.
  if (::chmod(path.c_str(), 0600) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return fail("chmod " + path, code);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return fail("stat " + path, code);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return fail("listen " + path, code);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int code = errno;
    ::unlink(path.c_str());
    return fail("eventfd", code);
  }
  return std::unique_ptr<PipeListener>(std::make_unique<SocketListener>(fd, wake, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<PipeConnection>> DialLocalPipe(std::string_view name) {
  // A name without the pipe prefix is used as the socket path unchanged, and Q9_PIPE_PATH does not
  // apply to it.
  std::string path = name.starts_with(kPipePrefix) ? LocalPipePath(name) : std::string(name);
  sockaddr_un addr = TRY(SocketAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return Errno("connect " + path, code);
  }
  // On the dialing side SO_PEERCRED gives the account the server had when it called listen.
  ucred cred{};
  socklen_t len = sizeof cred;
  uint32_t peer = UINT32_MAX;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    peer = static_cast<uint32_t>(cred.uid);
  }
  return std::unique_ptr<PipeConnection>(std::make_unique<SocketConnection>(fd, PeerOfUserId(peer)));
}

PipePeer PeerOfUserId(uint32_t uid) {
  return PipePeer{std::to_string(uid), uid == 0 || uid == static_cast<uint32_t>(::geteuid())};
}

}  // namespace q9::platform
