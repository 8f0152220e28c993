// A fresh directory under the system's temporary directory for a test's files, removed with
// everything in it when the object goes; the same on every platform.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corvan::testing {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tessal_test") {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path path = std::filesystem::temp_directory_path() /
                                   (std::string(prefix) + "_" + std::to_string(random()));
      // create_directory is false when the name is taken: another name then.
      if (std::filesystem::create_directory(path)) {
        path_ = std::move(path);
        return;
      }
    }
    throw std::runtime_error("no fresh scratch directory could be made");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvan::testing
