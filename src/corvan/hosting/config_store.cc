#include "corvan/hosting/config_store.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "corvan/core/json.h"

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
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void SyncDirectory(const std::string& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) ThrowIo("cannot open " + directory, errno);
  if (::fsync(dir.Get()) != 0) ThrowIo("cannot flush " + directory, errno);
}

}  // namespace

ConfigStore::ConfigStore(std::string_view directory)
    : directory_(fs::absolute(fs::path(directory)).lexically_normal().string()) {}

void ConfigStore::Write(std::string_view name, std::string_view bytes) const {
  // A rooted name replaces the directory; the check below then refuses it unless it lies inside.
  const std::string target =
      fs::absolute(fs::path(directory_) / fs::path(name)).lexically_normal().string();
  std::string prefix = directory_;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
    throw core::InvalidOperation("config files must stay inside the config directory");
  }

  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) throw core::IoError("cannot create " + directory_ + ": " + ec.message());

  // The ".tmp" name is fixed, so another account that can write into the directory could plant
  // a link there: never follow one.
  const std::string temporary = target + ".tmp";
  FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowIo("cannot create " + temporary, errno);
  WriteAll(file.Get(), bytes, temporary);
  // On disk before the rename, so a power loss cannot leave an empty or partial target.
  if (::fsync(file.Get()) != 0) ThrowIo("cannot flush " + temporary, errno);
  if (file.Close() != 0) ThrowIo("cannot close " + temporary, errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ThrowIo("cannot move " + temporary + " to " + target, errno);
  }
  SyncDirectory(fs::path(target).parent_path().string());
}

void ConfigStore::WipeStrings(boost::json::value& document) noexcept {
  if (document.is_string()) {
    boost::json::string& text = document.get_string();
    explicit_bzero(text.data(), text.size());
  } else if (document.is_array()) {
    for (boost::json::value& element : document.get_array()) WipeStrings(element);
  } else if (document.is_object()) {
    for (boost::json::key_value_pair& entry : document.get_object()) WipeStrings(entry.value());
  }
}

boost::json::value ConfigStore::LoadDocument(const std::string& path) {
  const std::string missing = "config file " + path + " does not exist";
  if (path.empty()) throw core::InvalidData(missing);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    // ENOTDIR: a path that ends in a separator after a file name, or runs through a file.
    if (errno == ENOENT || errno == ENOTDIR) throw core::InvalidData(missing);
    ThrowIo("cannot read " + path, errno);
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) ThrowIo("cannot read " + path, errno);
  if (S_ISDIR(info.st_mode)) throw core::InvalidData(missing);

  // The file may hold a private key: wipe the raw bytes once they are parsed or refused.
  std::string content;
  char buffer[16384];
  struct Wipe {
    std::string& content;
    char* buffer;
    std::size_t size;
    ~Wipe() {
      explicit_bzero(content.data(), content.size());
      explicit_bzero(buffer, size);
    }
  } wipe{content, buffer, sizeof buffer};
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowIo("cannot read " + path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }

  std::string_view text = content;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  boost::json::value document;
  try {
    document = core::ParseJsonText(text);
  } catch (const core::JsonError& error) {
    throw core::InvalidData(path + " is not valid: " + error.what(), std::current_exception());
  }
  if (document.is_null()) throw core::InvalidData(path + " is empty");
  return document;
}

}  // namespace corvan::hosting
