/*
 * Maps a whole regular file read-only into memory and ties the mapping's life to one owning
 * object. Open checks type and size through the descriptor it then maps, so both steps concern the
 * same file. Release unmaps and resets to the empty state; the destructor and move assignment go
 * through it, and a moved-from object is left empty so that nothing is unmapped twice.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/file.h"

namespace q9::platform {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::New("invalid argument");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(SystemErrorText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New(SystemErrorText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    ::close(fd);
    return Error::New("file too large to map");
  }
  MappedFile mapped;
  // mmap rejects a length of zero, so an empty file succeeds with a null data_ and size_ 0.
  if (st.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return Error::New(SystemErrorText(err));
    }
    mapped.data_ = data;
    mapped.size_ = static_cast<size_t>(st.st_size);
  }
  // The mapping keeps its own reference to the file.
  ::close(fd);
  return mapped;
}

MappedFile::~MappedFile() { Release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::Release() {
  if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace q9::platform
