/*
 * Maps a whole file read-only and keeps its handle open beside the view, so the share mode set at
 * opening holds until Release gives up both. Moves hand over view, size and handle together and
 * empty the source, leaving one owner.
 */
#include "platform/mapped_file.h"

#include <utility>

#include "platform/win32/wide.h"

namespace q9::platform {

using win32::WinError;

Result<MappedFile> MappedFile::Open(const std::string& path) {
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return wide.error();
  // Others may read it, nobody may write, rename or delete it while it is mapped.
  win32::Handle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return WinError(::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return WinError(::GetLastError());
  // Matters where size_t has 32 bits: a 5 GiB file would otherwise be recorded as 1 GiB by the
  // cast below.
  if (static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) return Error::New("file too large to map");
  MappedFile mapped;
  // CreateFileMappingW refuses a file of length 0, so an empty one succeeds without a view but
  // still holds its handle.
  if (size.QuadPart > 0) {
    // The view keeps the mapping object alive: its handle is closed at once.
    win32::Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid()) return WinError(::GetLastError());
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return WinError(::GetLastError());
    mapped.data_ = view;
    mapped.size_ = static_cast<size_t>(size.QuadPart);
  }
  mapped.file_ = file.Release();
  return mapped;
}

MappedFile::~MappedFile() { Release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Frees the current view and handle before they are overwritten; the self-check keeps an
    // object from releasing what it is about to take.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

void MappedFile::Release() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (file_ != nullptr) ::CloseHandle(static_cast<HANDLE>(file_));
  // Cleared so that a repeated call, such as the destructor's, frees nothing twice.
  data_ = nullptr;
  size_ = 0;
  file_ = nullptr;
}

}  // namespace q9::platform
