/*
 * Implements the durable write, replace, read and wipe on POSIX calls, turning errno values into
 * IoError. A replacement takes two steps in order: WriteFileDurably puts the bytes in a side file
 * and flushes it, then ReplaceFileDurably renames that file over the target and flushes the
 * directory holding the entry. Descriptors sit in FileDescriptor, so a throw after the open still
 * closes them.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvan/core/errors.h"
#include "corvan/hosting/file_system.h"

namespace corvan::hosting {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowIo(const std::string& what, int error_number) {
  throw core::IoError(what + ": " + std::strerror(error_number));
}

// Closes a descriptor on every path; Close() reports the error of an explicit close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const noexcept { return fd_; }
  int Close() noexcept {
    const int result = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowIo("cannot write " + path, errno);
    }
    // write may take only part: if 4096 of 10000 bytes go out, the loop continues with the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void SyncDirectory(const std::string& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) ThrowIo("cannot open " + directory, errno);
  if (::fsync(dir.Get()) != 0) ThrowIo("cannot flush " + directory, errno);
}

}  // namespace

void WriteFileDurably(const fs::path& path, std::string_view bytes) {
  const std::string name = path.string();
  FileDescriptor file(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowIo("cannot create " + name, errno);
  WriteAll(file.Get(), bytes, name);
  // On disk before the caller renames it, so a power loss cannot leave an empty or partial target.
  if (::fsync(file.Get()) != 0) ThrowIo("cannot flush " + name, errno);
  if (file.Close() != 0) ThrowIo("cannot close " + name, errno);
}

void ReplaceFileDurably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ThrowIo("cannot move " + from.string() + " to " + to.string(), errno);
  }
  // The rename changes the directory, which the file's own fsync does not cover, so the directory
  // is flushed too.
  SyncDirectory(to.parent_path().string());
}

bool ReadWholeFile(const fs::path& path, std::string& content) {
  const std::string name = path.string();
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    // ENOTDIR: a path that ends in a separator after a file name, or runs through a file.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowIo("cannot read " + name, errno);
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) ThrowIo("cannot read " + name, errno);
  // Linux opens a directory read-only without error, so it is told apart here, before read would
  // fail with EISDIR.
  if (S_ISDIR(info.st_mode)) return false;

  char buffer[16384];
  struct Wipe {
    char* buffer;
    std::size_t size;
    ~Wipe() { WipeMemory(buffer, size); }
  } wipe{buffer, sizeof buffer};
  // Reserving the size up front keeps appends within it from reallocating, which would leave
  // unwiped copies in freed memory. The size is only a hint: the loop reads to the end of the
  // file.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowIo("cannot read " + name, errno);
    }
    if (got == 0) return true;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

void WipeMemory(void* data, std::size_t size) noexcept { ::explicit_bzero(data, size); }

}  // namespace corvan::hosting
