// The agent's endpoint as a named pipe (byte mode, as the agent creates it), opened for
// overlapped I/O so that reading and writing wait on an event with the caller's deadline.
#include "signin/agent_socket.h"

#include <windows.h>
// After windows.h, which sddl.h needs.
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace q9::signin {

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

Error WinError(std::string_view what, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      message.resize(static_cast<size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), size, nullptr, nullptr);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = "error " + std::to_string(code);
  return Errorf("{}: {}", what, message);
}

Result<std::wstring> Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return Errorf("invalid UTF-8 in pipe name {}", text);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Milliseconds left until `deadline` for a wait, at least 0.
DWORD MillisLeft(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The text form of the user SID of `process`'s token.
Result<std::string> ProcessUserSid(HANDLE process, std::string_view what) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw))
    return WinError("token of " + std::string(what), ::GetLastError());
  OwnedHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return WinError("user of " + std::string(what), ::GetLastError());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) {
    return WinError("user of " + std::string(what), ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(user->User.Sid, &text))
    return WinError("SID of " + std::string(what), ::GetLastError());
  std::string sid(text);
  ::LocalFree(text);
  return sid;
}

// The process that created the pipe's instance, asked through the pipe itself: Windows records it
// and no client or server can change the record.
Error CheckServer(HANDLE pipe, const std::string& target, TrustedServer trust) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return WinError("server of " + target, ::GetLastError());
  OwnedHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!server) return WinError("server process of " + target, ::GetLastError());
  std::string server_sid = TRY(ProcessUserSid(server.get(), "the server of " + target));
  std::string own_sid;
  if (trust == TrustedServer::kSystemOrSelf) own_sid = TRY(ProcessUserSid(::GetCurrentProcess(), "this process"));
  if (TrustsPipeServer(server_sid, own_sid, trust)) return {};
  return Wrap(fmt::format("{}: {} is served by {}, not by LocalSystem", ErrUntrustedAgent.text(), target, server_sid),
              ErrUntrustedAgent);
}

class NamedPipe final : public AgentSocket {
 public:
  NamedPipe(HANDLE pipe, HANDLE event) : pipe_(pipe), event_(event) {}
  ~NamedPipe() override {
    ::CloseHandle(pipe_);
    ::CloseHandle(event_);
  }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  Result<size_t> Read(char* buffer, size_t size, Clock::time_point deadline) override {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1U << 30));
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD got = 0;
    // The count comes from the completion, also when the call completed at once.
    if (!::ReadFile(pipe_, buffer, want, nullptr, &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
      if (code != ERROR_IO_PENDING) return WinError("read", code);
    }
    TRY(Finish(&ov, &got, deadline, "read"));
    return static_cast<size_t>(got);
  }

  Error Write(std::string_view bytes, Clock::time_point deadline) override {
    while (!bytes.empty()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
      OVERLAPPED ov{};
      ov.hEvent = event_;
      DWORD put = 0;
      if (!::WriteFile(pipe_, bytes.data(), want, nullptr, &ov)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING) return WinError("write", code);
      }
      TRY(Finish(&ov, &put, deadline, "write"));
      if (put == 0) return Error::New("write: the agent took no bytes");
      bytes.remove_prefix(put);
    }
    return {};
  }

 private:
  // Waits for the pending operation until `deadline`; at the deadline it is cancelled and its
  // completion awaited, so that `ov` and the buffer are no longer in use when this returns.
  Error Finish(OVERLAPPED* ov, DWORD* done, Clock::time_point deadline, std::string_view what) {
    DWORD waited = ::WaitForSingleObject(event_, MillisLeft(deadline));
    if (waited != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, ov);
      if (::GetOverlappedResult(pipe_, ov, done, TRUE)) return {};  // it completed after all
      return ErrAgentTimeout;
    }
    if (!::GetOverlappedResult(pipe_, ov, done, FALSE)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
        *done = 0;
        return what == "read" ? Error() : WinError(what, code);
      }
      return WinError(what, code);
    }
    return {};
  }

  const HANDLE pipe_;
  const HANDLE event_;
};

}  // namespace

std::string AgentEndpoint(std::string_view name) { return std::string(name); }

Result<std::unique_ptr<AgentSocket>> DialAgent(std::string_view name_or_path, std::chrono::milliseconds timeout,
                                               TrustedServer trust) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string target = name_or_path.starts_with(kPipePrefix) ? AgentEndpoint(name_or_path) : std::string(name_or_path);
  std::wstring path = TRY(Widen(target));
  // The agent may identify this client but not act as it.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (;;) {
    HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (Error untrusted = CheckServer(pipe, target, trust)) {
        ::CloseHandle(pipe);
        return untrusted;
      }
      HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        DWORD code = ::GetLastError();
        ::CloseHandle(pipe);
        return WinError("CreateEvent", code);
      }
      return std::unique_ptr<AgentSocket>(std::make_unique<NamedPipe>(pipe, event));
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY) return WinError("connect " + target, code);
    // Every instance is taken: wait for the agent to offer the next one, until the deadline.
    DWORD left = MillisLeft(deadline);
    if (left == 0) return ErrAgentTimeout;
    (void)::WaitNamedPipeW(path.c_str(), left);
  }
}

}  // namespace q9::signin
