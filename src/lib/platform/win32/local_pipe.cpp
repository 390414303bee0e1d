// The local pipe as a Windows named pipe. Every transfer is overlapped, so that a deadline, an
// interruption or the listener's close ends a blocked call. The listener always keeps one
// instance waiting for the next client, created with an access list that admits only
// LocalSystem, the Administrators group and the agent's own account, and never remote clients;
// the first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE so that a process that
// squats the name before the agent makes the agent fail instead of serving through its pipe.
#include "platform/local_pipe.h"

#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <atomic>
#include <mutex>

#include "platform/registry.h"
#include "platform/win32/pipe_peer.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::Handle;
using win32::WinError;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr DWORD kPipeBufferSize = 65536;
// A client that stops reading cannot hold a writer longer than this.
constexpr DWORD kWriteTimeoutMillis = 120 * 1000;
// How long a client waits for a busy pipe's next free instance.
constexpr DWORD kDialWaitMillis = 10 * 1000;
constexpr int kDialAttempts = 5;

DWORD WaitMillis(PipeClock::time_point deadline) {
  if (deadline == kPipeNoDeadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  if (left >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(left);
}

Result<Handle> NewEvent() {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return WinError(::GetLastError());
  return event;
}

// How an overlapped transfer ended.
enum class Outcome { kDone, kTimedOut, kInterrupted };

struct Transfer {
  Outcome outcome = Outcome::kDone;
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
};

// Waits for the overlapped operation `ov` on `handle` to finish, for `wake` to be set or for
// `millis` to pass. A cancelled operation is waited for to its end, so that `ov` and the buffer
// are free when this returns; one that completed while being cancelled counts as done.
Transfer Finish(HANDLE handle, OVERLAPPED& ov, HANDLE wake, DWORD millis) {
  Transfer result;
  HANDLE waits[2] = {ov.hEvent, wake};
  DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, millis);
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &ov);
    result.outcome = woke == WAIT_OBJECT_0 + 1 ? Outcome::kInterrupted : Outcome::kTimedOut;
  }
  if (::GetOverlappedResult(handle, &ov, &result.bytes, TRUE)) {
    result.outcome = Outcome::kDone;
  } else {
    result.error = ::GetLastError();
    if (result.error != ERROR_OPERATION_ABORTED) result.outcome = Outcome::kDone;
  }
  return result;
}

bool IsEndOfStream(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

class NamedPipeConnection final : public PipeConnection {
 public:
  NamedPipeConnection(Handle pipe, Handle interrupt, Handle io_event, PipePeer peer)
      : pipe_(std::move(pipe)),
        interrupt_(std::move(interrupt)),
        io_event_(std::move(io_event)),
        peer_(std::move(peer)) {}
  ~NamedPipeConnection() override { (void)Close(); }

  Result<size_t> Read(char* buffer, size_t size, PipeClock::time_point deadline) override {
    if (!pipe_.valid()) return Error::New("use of closed pipe connection");
    if (Interrupted()) return size_t{0};
    OVERLAPPED ov{};
    ov.hEvent = io_event_.get();  // reset by ReadFile as the transfer begins
    DWORD want = size > kPipeBufferSize ? kPipeBufferSize : static_cast<DWORD>(size);
    DWORD got = 0;
    if (::ReadFile(pipe_.get(), buffer, want, &got, &ov)) return static_cast<size_t>(got);
    DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) {
      if (IsEndOfStream(code)) return size_t{0};
      return WinError(code);
    }
    Transfer t = Finish(pipe_.get(), ov, interrupt_.get(), WaitMillis(deadline));
    switch (t.outcome) {
      case Outcome::kTimedOut:
        return Error(ErrPipeTimeout);
      case Outcome::kInterrupted:
        return size_t{0};
      case Outcome::kDone:
        break;
    }
    if (t.error != ERROR_SUCCESS) {
      if (IsEndOfStream(t.error)) return size_t{0};
      return WinError(t.error);
    }
    return static_cast<size_t>(t.bytes);
  }

  Error Write(std::string_view bytes) override {
    if (!pipe_.valid()) return Error::New("use of closed pipe connection");
    while (!bytes.empty()) {
      if (Interrupted()) return Error::New("pipe connection interrupted");
      OVERLAPPED ov{};
      ov.hEvent = io_event_.get();  // reset by WriteFile as the transfer begins
      DWORD chunk = bytes.size() > kPipeBufferSize ? kPipeBufferSize : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!::WriteFile(pipe_.get(), bytes.data(), chunk, &written, &ov)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING) return WinError(code);
        Transfer t = Finish(pipe_.get(), ov, interrupt_.get(), kWriteTimeoutMillis);
        if (t.outcome == Outcome::kInterrupted) return Error::New("pipe connection interrupted");
        if (t.outcome == Outcome::kTimedOut) return Error::New("pipe write timeout");
        if (t.error != ERROR_SUCCESS) return WinError(t.error);
        written = t.bytes;
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  void Interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_.store(true, std::memory_order_release);
    if (interrupt_.valid()) ::SetEvent(interrupt_.get());
  }

  Error Close() override {
    std::lock_guard lock(mutex_);
    if (!pipe_.valid()) return {};
    HANDLE h = pipe_.Release();
    if (!::CloseHandle(h)) return WinError(::GetLastError());
    return {};
  }

  [[nodiscard]] const PipePeer& Peer() const override { return peer_; }

 private:
  // Read before every transfer: a flag, not the event, so that no system call is spent on it.
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  std::mutex mutex_;  // orders Interrupt against Close
  Handle pipe_;
  std::atomic<bool> interrupted_{false};  // set by Interrupt just before interrupt_
  const Handle interrupt_;                // manual reset; set by Interrupt, never reset
  const Handle io_event_;
  const PipePeer peer_;
};

Result<std::unique_ptr<PipeConnection>> NewConnection(Handle pipe, PipePeer peer) {
  Handle interrupt = TRY(NewEvent());
  Handle io_event = TRY(NewEvent());
  return std::unique_ptr<PipeConnection>(std::make_unique<NamedPipeConnection>(std::move(pipe), std::move(interrupt),
                                                                               std::move(io_event), std::move(peer)));
}

// The security attributes every instance is created with.
class PipeSecurity {
 public:
  static Result<std::unique_ptr<PipeSecurity>> New(const std::string& own_sid) {
    std::wstring sddl = TRY(win32::Widen(win32::PipeSecurityDescriptor(own_sid)));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return WinError(::GetLastError());
    }
    return std::unique_ptr<PipeSecurity>(new PipeSecurity(sd));
  }
  ~PipeSecurity() { ::LocalFree(attributes_.lpSecurityDescriptor); }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit PipeSecurity(PSECURITY_DESCRIPTOR sd) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd;
    attributes_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES attributes_{};
};

Result<Handle> NewInstance(const std::wstring& path, PipeSecurity& security, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  Handle pipe(::CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBufferSize,
                                 kPipeBufferSize, 0, security.attributes()));
  if (!pipe.valid()) return WinError(::GetLastError());
  return pipe;
}

class NamedPipeListener final : public PipeListener {
 public:
  NamedPipeListener(std::wstring path, std::string own_sid, std::unique_ptr<PipeSecurity> security, Handle waiting,
                    Handle closed, Handle connect_event)
      : path_(std::move(path)),
        own_sid_(std::move(own_sid)),
        security_(std::move(security)),
        waiting_(std::move(waiting)),
        closed_(std::move(closed)),
        connect_event_(std::move(connect_event)) {}
  ~NamedPipeListener() override { (void)Close(); }

  Result<std::unique_ptr<PipeConnection>> Accept() override {
    Handle instance;
    {
      std::lock_guard lock(mutex_);
      if (IsClosed()) return Error(ErrPipeClosed);
      if (!waiting_.valid()) {
        // The last accept could not make the next instance: try again now.
        Result<Handle> made = NewInstance(path_, *security_, false);
        if (!made.ok()) return Wrap(fmt::format("create pipe instance: {}", made.error()), ErrPipeAcceptBusy);
        waiting_ = std::move(*made);
      }
      instance = std::move(waiting_);
      accepting_ = true;
    }
    Result<bool> connected = Connect(instance.get());
    std::lock_guard lock(mutex_);
    accepting_ = false;
    if (IsClosed()) return Error(ErrPipeClosed);
    if (!connected.ok()) {
      // A client that came and went before the connect finished: the instance is spent.
      return Wrap(fmt::format("connect pipe client: {}", connected.error()), ErrPipeAcceptBusy);
    }
    // The next client finds an instance waiting while this one is served.
    Result<Handle> next = NewInstance(path_, *security_, false);
    if (next.ok()) waiting_ = std::move(*next);
    ULONG pid = 0;
    PipePeer peer;  // unknown: never trusted
    if (::GetNamedPipeClientProcessId(instance.get(), &pid)) {
      Result<std::string> sid = win32::ProcessAccountSid(pid);
      if (sid.ok()) peer = win32::PeerOfSid(*sid, own_sid_);
    }
    return NewConnection(std::move(instance), std::move(peer));
  }

  Error Close() override {
    std::lock_guard lock(mutex_);
    if (IsClosed()) return {};
    if (!::SetEvent(closed_.get())) return WinError(::GetLastError());
    // A blocked Accept wakes on the event and ends its own instance.
    if (!accepting_) waiting_.Reset();
    return {};
  }

 private:
  bool IsClosed() const { return ::WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0; }

  // Waits for a client on `instance`; false when the listener was closed meanwhile.
  Result<bool> Connect(HANDLE instance) {
    OVERLAPPED ov{};
    ov.hEvent = connect_event_.get();
    ::ResetEvent(ov.hEvent);
    if (::ConnectNamedPipe(instance, &ov)) return true;
    DWORD code = ::GetLastError();
    // A client that connected before this call, and one that has already closed its end again:
    // what it wrote is still there to be read, and then the end of the stream.
    if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) return true;
    if (code != ERROR_IO_PENDING) return WinError(code);
    Transfer t = Finish(instance, ov, closed_.get(), INFINITE);
    if (t.outcome == Outcome::kInterrupted) return false;
    if (t.error != ERROR_SUCCESS && t.error != ERROR_NO_DATA) return WinError(t.error);
    return true;
  }

  const std::wstring path_;
  const std::string own_sid_;
  const std::unique_ptr<PipeSecurity> security_;
  std::mutex mutex_;  // guards waiting_ and accepting_
  Handle waiting_;    // the instance the next client connects to
  bool accepting_ = false;
  const Handle closed_;  // manual reset; set by Close
  const Handle connect_event_;
};

}  // namespace

std::string LocalPipePath(std::string_view name) {
  if (std::optional<std::string> env = GetEnv("Q9_PIPE_PATH"); env && !env->empty()) return *env;
  return std::string(name);
}

Result<std::unique_ptr<PipeListener>> ListenLocalPipe(std::string_view name) {
  std::wstring path = TRY(win32::Widen(LocalPipePath(name)));
  std::string own_sid = TRY(win32::OwnAccountSid());
  std::unique_ptr<PipeSecurity> security = TRY(PipeSecurity::New(own_sid));
  Handle first = TRY(NewInstance(path, *security, true));
  Handle closed = TRY(NewEvent());
  Handle connect_event = TRY(NewEvent());
  return std::unique_ptr<PipeListener>(
      std::make_unique<NamedPipeListener>(std::move(path), std::move(own_sid), std::move(security), std::move(first),
                                          std::move(closed), std::move(connect_event)));
}

Result<std::unique_ptr<PipeConnection>> DialLocalPipe(std::string_view name) {
  std::string target = name.starts_with(kPipePrefix) ? LocalPipePath(name) : std::string(name);
  std::wstring path = TRY(win32::Widen(target));
  // The agent may identify this client but not act as it.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (int attempt = 0;; ++attempt) {
    Handle pipe(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
    if (pipe.valid()) {
      ULONG pid = 0;
      PipePeer peer;
      if (::GetNamedPipeServerProcessId(pipe.get(), &pid)) {
        Result<std::string> own = win32::OwnAccountSid();
        Result<std::string> sid = win32::ProcessAccountSid(pid);
        if (own.ok() && sid.ok()) peer = win32::PeerOfSid(*sid, *own);
      }
      return NewConnection(std::move(pipe), std::move(peer));
    }
    DWORD code = ::GetLastError();
    // Every instance is taken: wait for the server to offer the next one.
    if (code != ERROR_PIPE_BUSY || attempt + 1 >= kDialAttempts) {
      return Errorf("connect {}: {}", target, WinError(code).message());
    }
    (void)::WaitNamedPipeW(path.c_str(), kDialWaitMillis);
  }
}

}  // namespace q9::platform
