// The only access to configuration files: Load reads one JSON file into a record, with fixed
// messages for a missing, unparsable or empty file; an instance bound to the configuration
// directory replaces files in it atomically.
//
//   auto probe = ConfigStore::Load<ProbeFile>("/etc/tessal/probe.json");   // InvalidData
//   ConfigStore store("/etc/tessal");
//   store.Write("agents.json", corvan::core::ToJson(agents));
#pragma once

#include <boost/json/value.hpp>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"

namespace corvan::hosting {

class ConfigStore {
 public:
  // The directory is made absolute against the current directory, with "." and ".." removed;
  // it need not exist yet.
  explicit ConfigStore(const std::filesystem::path& directory);

  const std::filesystem::path& Directory() const noexcept { return directory_; }

  // Replaces the file `name` inside the directory with `bytes`: written beside it under the name
  // with ".tmp" appended (never through a link at that name), flushed to disk, then renamed over
  // the target, so a reader sees the old or the new content, never a part. A name whose target
  // is not inside the directory fails with InvalidOperation before anything is touched; the
  // directory itself is created when missing (a subdirectory named in `name` must exist). Other
  // failures are IoError with the system's reason; the target then keeps its old content.
  void Write(std::string_view name, std::string_view bytes) const;

  // Reads the file at `path` (used as given, relative to the current directory) as one JSON
  // document of T. Fails with InvalidData: "config file <path> does not exist", "<path> is not
  // valid: <JSON error>" (the JsonError attached as the cause), "<path> is empty" for the
  // literal null. Other read failures are IoError.
  template <class T>
  static T Load(const std::string& path) {
    return Load(path,
                [](const boost::json::value& document) { return core::FromJson<T>(document); });
  }

  // As Load<T>, with the record read from the document by `read` (a file format's own mapping,
  // called as read(const boost::json::value&)); a JsonError it throws makes the file invalid.
  template <class Read>
  static auto Load(const std::string& path, const Read& read)
      -> std::invoke_result_t<const Read&, const boost::json::value&> {
    boost::json::value document = LoadDocument(path);
    // The document's strings may hold a private key: wiped once the record is read or refused.
    struct Wipe {
      boost::json::value& document;
      ~Wipe() { WipeStrings(document); }
    } wipe{document};
    try {
      return read(std::as_const(document));
    } catch (const core::JsonError& error) {
      throw core::InvalidData(path + " is not valid: " + error.what(), std::current_exception());
    }
  }

  // Overwrites every string value of `document` with zero bytes (member names stay).
  static void WipeStrings(boost::json::value& document) noexcept;

 private:
  // The parsed document of a file, never the literal null.
  static boost::json::value LoadDocument(const std::string& path);

  std::filesystem::path directory_;
};

}  // namespace corvan::hosting
