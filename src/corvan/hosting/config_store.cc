#include "corvan/hosting/config_store.h"

#include <filesystem>
#include <system_error>

#include "corvan/core/json.h"
#include "corvan/hosting/file_system.h"

namespace corvan::hosting {

namespace fs = std::filesystem;

ConfigStore::ConfigStore(const fs::path& directory)
    : directory_(fs::absolute(directory).lexically_normal()) {}

void ConfigStore::Write(std::string_view name, std::string_view bytes) const {
  // A rooted name replaces the directory; the check below then refuses it unless it lies inside.
  const fs::path target = fs::absolute(directory_ / fs::path(name)).lexically_normal();
  fs::path::string_type prefix = directory_.native();
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator) {
    prefix.push_back(fs::path::preferred_separator);
  }
  const fs::path::string_type& inside = target.native();
  if (inside.size() <= prefix.size() || inside.compare(0, prefix.size(), prefix) != 0) {
    throw core::InvalidOperation("config files must stay inside the config directory");
  }

  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) throw core::IoError("cannot create " + directory_.string() + ": " + ec.message());

  // The ".tmp" name is fixed, so another account that can write into the directory could plant
  // a link there: the write never follows one.
  fs::path temporary = target;
  temporary += ".tmp";
  WriteFileDurably(temporary, bytes);
  ReplaceFileDurably(temporary, target);
}

void ConfigStore::WipeStrings(boost::json::value& document) noexcept {
  if (document.is_string()) {
    boost::json::string& text = document.get_string();
    WipeMemory(text.data(), text.size());
  } else if (document.is_array()) {
    for (boost::json::value& element : document.get_array()) WipeStrings(element);
  } else if (document.is_object()) {
    for (boost::json::key_value_pair& entry : document.get_object()) WipeStrings(entry.value());
  }
}

boost::json::value ConfigStore::LoadDocument(const std::string& path) {
  const std::string missing = "config file " + path + " does not exist";
  if (path.empty()) throw core::InvalidData(missing);
  // The file may hold a private key: wipe the raw bytes once they are parsed or refused.
  std::string content;
  struct Wipe {
    std::string& content;
    ~Wipe() { WipeMemory(content.data(), content.size()); }
  } wipe{content};
  if (!ReadWholeFile(fs::path(path), content)) throw core::InvalidData(missing);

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
