/*
 * Implements the durable write, replace, read and wipe on Win32 calls, turning error codes into
 * IoError. WriteFileDurably flushes and closes the side file before ReplaceFileDurably moves it
 * over the target, and FileHandle closes the handle when a step throws. Both functions that open a
 * file query its attributes through the open handle, the writer to refuse a link and the reader to
 * report a directory as no file.
 */
#include <windows.h>

#include <boost/system/error_code.hpp>
#include <limits>

#include "corvan/core/errors.h"
#include "corvan/hosting/file_system.h"

namespace corvan::hosting {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowIo(const std::string& what, DWORD error) {
  // Boost.System's system category has the Win32 texts (the C++ library's has errno's only).
  throw core::IoError(what + ": " +
                      boost::system::system_category().message(static_cast<int>(error)));
}

// Closes a handle on every path; Close() reports whether an explicit close worked.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (Valid()) ::CloseHandle(handle_);
  }
  bool Valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const noexcept { return handle_; }
  bool Close() noexcept {
    const bool closed = ::CloseHandle(handle_) != 0;
    // Marks the handle as given up, so the destructor does not close it a second time.
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void WriteFileDurably(const fs::path& path, std::string_view bytes) {
  const std::string name = path.string();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target; one found there is
  // refused, as O_NOFOLLOW refuses it on Linux.
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) ThrowIo("cannot create " + name, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.Get(), &info) == 0) {
    ThrowIo("cannot create " + name, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The attribute query succeeded, so there is no last error to report and a fixed code is given
    // instead.
    ThrowIo("cannot create " + name, ERROR_CANT_ACCESS_FILE);
  }
  while (!bytes.empty()) {
    // WriteFile counts in a 32-bit DWORD, so large input goes in chunks of at most 2147483647
    // bytes: 5000000000 bytes take three full writes, the last of 705032706.
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (::WriteFile(file.Get(), bytes.data(), chunk, &written, nullptr) == 0) {
      ThrowIo("cannot write " + name, ::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  if (::FlushFileBuffers(file.Get()) == 0) ThrowIo("cannot flush " + name, ::GetLastError());
  // The file was opened with no sharing, so it must be closed before the caller can move it.
  if (!file.Close()) ThrowIo("cannot close " + name, ::GetLastError());
}

void ReplaceFileDurably(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
      0) {
    ThrowIo("cannot move " + from.string() + " to " + to.string(), ::GetLastError());
  }
}

bool ReadWholeFile(const fs::path& path, std::string& content) {
  const std::string name = path.string();
  // Shared for deletion too, so that a replace of the file is not refused while it is read (as
  // a rename over it is not on Linux).
  FileHandle file(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) {
    const DWORD error = ::GetLastError();
    // A missing or malformed path counts as no file; other errors, such as denied access, are
    // thrown.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY) {
      return false;
    }
    ThrowIo("cannot read " + name, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.Get(), &info) == 0) {
    ThrowIo("cannot read " + name, ::GetLastError());
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets the open succeed on a directory, so the attribute is what
  // tells it apart.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;

  char buffer[16384];
  struct Wipe {
    char* buffer;
    std::size_t size;
    ~Wipe() { WipeMemory(buffer, size); }
  } wipe{buffer, sizeof buffer};
  // The size comes as two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The upper bound keeps the cast from truncating where size_t has 32 bits. Reserving avoids
  // reallocations that would leave unwiped copies of the content behind.
  if (size > 0 && size < std::numeric_limits<std::size_t>::max()) {
    content.reserve(static_cast<std::size_t>(size));
  }
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) == 0) {
      ThrowIo("cannot read " + name, ::GetLastError());
    }
    if (got == 0) return true;
    content.append(buffer, got);
  }
}

void WipeMemory(void* data, std::size_t size) noexcept { ::SecureZeroMemory(data, size); }

}  // namespace corvan::hosting
