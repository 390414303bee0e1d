#include "platform/file.h"

#include <io.h>

#include <cstdio>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::AsHandle;
using win32::kShareAll;
using win32::WinError;

DWORD Disposition(unsigned flags) {
  const bool create = (flags & kCreate) != 0;
  const bool truncate = (flags & kTruncate) != 0;
  if (create && (flags & kExclusive)) return CREATE_NEW;
  if (create && truncate) return CREATE_ALWAYS;
  if (create) return OPEN_ALWAYS;
  if (truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

void CloseIfOpen(intptr_t h) {
  if (h >= 0) ::CloseHandle(AsHandle(h));
}

}  // namespace

std::string SystemErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "system error " + std::to_string(code);
  std::wstring text(buf, n);
  ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return win32::Narrow(text);
}

File::~File() { CloseIfOpen(handle_); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseIfOpen(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// Windows files have no permission bits: `mode` is not used; the data folder's access list
// decides who may open what.
Result<File> OpenFile(const std::string& path, unsigned flags, unsigned /*mode*/) {
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return wide.error();
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kAppend) {
    // Every write goes to the end, whoever else writes the file.
    access |= FILE_APPEND_DATA | SYNCHRONIZE;
  } else if (flags & kWrite) {
    access |= GENERIC_WRITE;
  }
  if (access == 0) access = GENERIC_READ;
  // Without following: the reparse point itself is opened, and refused below.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & kNoFollow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(wide->c_str(), access, kShareAll, nullptr, Disposition(flags), attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError(::GetLastError());
  File file(reinterpret_cast<intptr_t>(h));
  if (flags & kNoFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return WinError(::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Error::New("it is a link or other reparse point, which is not followed");
    }
  }
  return file;
}

Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1U << 30) ? (1U << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), bytes.data(), chunk, &written, nullptr)) return WinError(::GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(AsHandle(handle_), buf, sizeof buf, &n, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return out;
      return WinError(code);
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(handle_), &size)) return WinError(::GetLastError());
  return static_cast<int64_t>(size.QuadPart);
}

Error File::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return WinError(::GetLastError());
  return {};
}

Error File::Close() {
  if (handle_ < 0) return {};
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return WinError(::GetLastError());
  return {};
}

Error File::BecomeStandardError() const {
  // Standard error gets duplicates of the handle, so that closing this File leaves it working and
  // closing standard error leaves this File open (as with dup2 on Linux).
  HANDLE process = ::GetCurrentProcess();
  auto duplicate = [&](HANDLE* out) {
    return ::DuplicateHandle(process, AsHandle(handle_), process, out, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
  };
  // The C runtime's descriptor 2 writes through a handle of its own: point it at the file too.
  HANDLE for_crt = nullptr;
  if (!duplicate(&for_crt)) return WinError(::GetLastError());
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(for_crt), 0);
  if (fd < 0) {
    ::CloseHandle(for_crt);
    return Error::New("cannot give the file a C runtime descriptor");
  }
  const int dup2_rc = ::_dup2(fd, 2);
  ::_close(fd);
  if (dup2_rc != 0) return Error::New("cannot make the file descriptor 2");
  // Last, since the runtime may set the process's handle itself when descriptor 2 changes.
  HANDLE for_std = nullptr;
  if (!duplicate(&for_std)) return WinError(::GetLastError());
  if (!::SetStdHandle(STD_ERROR_HANDLE, for_std)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(for_std);
    return WinError(code);
  }
  return {};
}

// Windows keeps one permission bit: a file whose owner may not write it is read-only.
Result<EntryKind> KindOfEntry(const std::string& path) {
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return wide.error();
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::kMissing;
    return WinError(code);
  }
  // A junction or mount point is a folder with a reparse point: it names another place too.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  return EntryKind::kFile;
}

Error Chmod(const std::string& path, unsigned mode) {
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return wide.error();
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return WinError(::GetLastError());
  DWORD wanted = (mode & 0200) ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (wanted != attrs && !::SetFileAttributesW(wide->c_str(), wanted)) return WinError(::GetLastError());
  return {};
}

Error RenameOver(const std::string& from, const std::string& to) {
  Result<std::wstring> wide_from = win32::Widen(from);
  if (!wide_from.ok()) return wide_from.error();
  Result<std::wstring> wide_to = win32::Widen(to);
  if (!wide_to.ok()) return wide_to.error();
  if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return WinError(::GetLastError());
  }
  return {};
}

Error SyncDirectory(const std::string& dir) {
  Result<std::wstring> wide = win32::Widen(dir);
  if (!wide.ok()) return wide.error();
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; flushing it needs write access.
  win32::Handle h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return WinError(::GetLastError());
  if (!::FlushFileBuffers(h.get())) return WinError(::GetLastError());
  return {};
}

}  // namespace q9::platform
