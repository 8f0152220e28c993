/*
 * Exercises a store that writes configuration files inside one directory and loads JSON files from
 * a path. The write tests look at the directory afterwards: the target must hold exactly the new
 * bytes, no temporary file may remain, and a refused name must leave no trace. The load tests pin
 * down which exception each bad input gives and the exact wording of its message. Every test has
 * its own fixture with a scratch directory, and the record type and its JSON description stand in
 * a separate namespace.
 */
#include "corvan/hosting/config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/json_record.h"
#include "support/scratch_dir.h"

namespace config_store_test {

// The optional fields start with an empty value, not without one, so a null in the document can be
// told apart from a field that is missing.
struct Settings {
  std::optional<std::string> probe_id = std::string();
  std::int64_t version = 0;
  std::optional<std::vector<std::string>> hosts = std::vector<std::string>();
};
// Stands in the namespace of Settings, where argument-dependent lookup through JsonType<Settings>
// can find it. The fields are listed in the order in which the round-trip test expects them to be
// written.
constexpr auto DescribeJson(corvan::core::JsonType<Settings>) {
  using corvan::core::JsonField;
  return corvan::core::JsonFields(
      corvan::core::JsonNulls::Write, JsonField{"probe_id", &Settings::probe_id},
      JsonField{"version", &Settings::version}, JsonField{"hosts", &Settings::hosts});
}

}  // namespace config_store_test

namespace corvan::hosting {
namespace {

namespace fs = std::filesystem;
using config_store_test::Settings;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared as a whole, so a change of wording in the store has to be repeated here.
constexpr char kRefused[] = "config files must stay inside the config directory";

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = scratch_.Path(); }

  // Reads in binary so that comparisons are byte for byte. A file that cannot be opened reads as
  // an empty string.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces any existing content. The temporary stream closes at the end of the statement, so the
  // file is complete when Put returns.
  static void Put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::vector<std::string> Entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The InvalidData message of loading `path`.
  static std::string LoadError(const std::string& path) {
    try {
      ConfigStore::Load<Settings>(path);
    } catch (const core::InvalidData& error) {
      return error.what();
    }
    // Matches none of the expected messages, so a load that succeeds fails the comparison.
    // Exceptions of other types pass through to the test.
    return "(no InvalidData)";
  }

  corvan::testing::ScratchDir scratch_{"config_store"};
  fs::path root_;
};

TEST_F(ConfigStoreTest, DirectoryIsAbsoluteAndNormal) {
  // The dots are resolved in the text of the path alone: neither "a" nor "b" exists on disk.
  EXPECT_EQ(ConfigStore((root_ / "a" / ".." / "b").string()).Directory(), (root_ / "b").string());
  // Normalising "b/." leaves "b/", and appending an empty component builds that same trailing
  // separator; a path without it would compare unequal.
  EXPECT_EQ(ConfigStore((root_ / "b" / ".").string()).Directory(), root_ / "b" / "");
  EXPECT_EQ(ConfigStore("x/./y").Directory(), fs::current_path() / "x" / "y");
}

TEST_F(ConfigStoreTest, WriteCreatesTheDirectoryAndReplacesTheTarget) {
  const fs::path dir = root_ / "etc" / "tessal";
  ConfigStore store(dir.string());
  store.Write("agents.json", R"({"version":1})");
  EXPECT_EQ(Read(dir / "agents.json"), R"({"version":1})");
  store.Write("agents.json", "{}");
  EXPECT_EQ(Read(dir / "agents.json"), "{}");
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"agents.json"});  // no ".tmp" left behind
}

TEST_F(ConfigStoreTest, StaleTemporaryFileIsTruncated) {
  ConfigStore store(root_.string());
  // The leftover is longer than the new content: without truncation the result would be "[]"
  // followed by 4998 of the old bytes.
  Put(root_ / "agents.json.tmp", std::string(5000, 'x'));
  store.Write("agents.json", "[]");
  EXPECT_EQ(Read(root_ / "agents.json"), "[]");
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"agents.json"});
}

TEST_F(ConfigStoreTest, NamesOutsideTheDirectoryAreRefusedAndTouchNothing) {
  const fs::path dir = root_ / "tessal";
  // A sibling whose name starts with the store's own directory name, so comparing the paths as
  // plain text prefixes would wrongly accept it.
  fs::create_directories(root_ / "tessal2");
  // Three kinds of name: those that climb out, such as "sub/../../x.json", which resolves to
  // "../x.json"; absolute paths elsewhere; and those that resolve to the directory itself, such as
  // "" and ".".
  const std::vector<std::string> names = {"..",
                                          "../x.json",
                                          "sub/../../x.json",
                                          "/etc/passwd",
                                          "",
                                          ".",
                                          "./",
                                          "../tessal2/agents.json",
                                          (root_ / "tessal2" / "x.json").string(),
                                          (root_ / "x.json").string(),
                                          dir.string()};
  ConfigStore store(dir.string());
  for (const std::string& name : names) {
    try {
      store.Write(name, "{}");
      ADD_FAILURE() << "accepted " << name;
    } catch (const core::InvalidOperation& error) {
      EXPECT_STREQ(error.what(), kRefused) << name;
    }
  }
  EXPECT_FALSE(fs::exists(dir));  // not even the directory was created
  EXPECT_TRUE(fs::is_empty(root_ / "tessal2"));

  // The root directory ends in its separator already.
  ConfigStore root("/");
  // All three resolve to "/" itself, as the parent of the root is the root, so none of them names
  // a file in it.
  for (const char* name : {"", ".", ".."}) {
    EXPECT_THROW(root.Write(name, "{}"), core::InvalidOperation) << name;
  }
}

TEST_F(ConfigStoreTest, NamesInsideTheDirectoryAreAccepted) {
  ConfigStore store(root_.string());
  fs::create_directories(root_ / "sub");
  store.Write("sub/a.json", "1");
  // What counts is where the name leads: this one resolves to "b.json", and the absolute path
  // below is accepted because it lies inside the directory.
  store.Write("sub/../b.json", "2");
  store.Write((root_ / "c.json").string(), "3");
  EXPECT_EQ(Read(root_ / "sub" / "a.json"), "1");
  EXPECT_EQ(Read(root_ / "b.json"), "2");
  EXPECT_EQ(Read(root_ / "c.json"), "3");
  // Only the configuration directory itself is created, never a subdirectory.
  EXPECT_THROW(store.Write("missing/a.json", "1"), core::IoError);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(ConfigStoreTest, LinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path dir = root_ / "conf";
  fs::create_directories(dir);
  const fs::path victim = root_ / "victim";
  Put(victim, "keep");
  std::error_code ec;
  fs::create_symlink(victim, dir / "agents.json.tmp", ec);
  // Making a symbolic link may need a privilege or a file system feature that the machine lacks.
  if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
  ConfigStore store(dir.string());
  // The write has to fail at the temporary file: going through the link would overwrite the
  // victim, and going on without it would create the target.
  EXPECT_THROW(store.Write("agents.json", "{\"version\":9}"), core::IoError);
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::exists(dir / "agents.json"));
}

TEST_F(ConfigStoreTest, LoadReadsARecord) {
  // The unknown field "extra" is ignored, and the null replaces the default empty list with no
  // value at all.
  Put(root_ / "probe.json", R"({"probe_id":"p1","version":4,"hosts":null,"extra":[1]})");
  const Settings settings = ConfigStore::Load<Settings>((root_ / "probe.json").string());
  EXPECT_EQ(settings.probe_id, std::string("p1"));
  EXPECT_EQ(settings.version, 4);
  EXPECT_FALSE(settings.hosts.has_value());
}

TEST_F(ConfigStoreTest, LoadWithByteOrderMarkReadsTheSameRecord) {
  const std::string document = R"({"probe_id":"p","version":2,"hosts":["h"]})";
  Put(root_ / "plain.json", document);
  Put(root_ / "bom.json", "\xEF\xBB\xBF" + document);
  const Settings plain = ConfigStore::Load<Settings>((root_ / "plain.json").string());
  const Settings bom = ConfigStore::Load<Settings>((root_ / "bom.json").string());
  EXPECT_EQ(core::ToJson(bom), core::ToJson(plain));
  // Writing gives back the input text exactly, so the mark has not ended up in the record and the
  // fields keep their order.
  EXPECT_EQ(core::ToJson(bom), document);
}

TEST_F(ConfigStoreTest, MissingFilesDoNotExist) {
  fs::create_directories(root_ / "dir");
  Put(root_ / "file.json", "{}");
  // A directory counts as missing too, and so does a regular file named with a trailing slash.
  const std::vector<std::string> paths = {"",
                                          (root_ / "none.json").string(),
                                          (root_ / "dir").string(),
                                          (root_ / "dir").string() + "/",
                                          (root_ / "file.json").string() + "/",
                                          (root_ / "none" / "x.json").string()};
  for (const std::string& path : paths) {
    // The path is quoted unchanged: the empty one gives "config file  does not exist", with two
    // spaces.
    EXPECT_EQ(LoadError(path), "config file " + path + " does not exist");
  }
}

TEST_F(ConfigStoreTest, UnreadableDocumentsAreNotValid) {
  struct Case {
    const char* file;
    std::string content;
    const char* json_message;  // part of the JSON error's message
  };
  // Positions are counted after the byte order mark, so a file holding only the mark fails at byte
  // 0, not 3. A file of zero bytes is invalid JSON, unlike one that holds a literal null.
  const Case cases[] = {
      {"empty.json", "", "invalid JSON at byte 0"},
      {"bom_only.json", "\xEF\xBB\xBF", "invalid JSON at byte 0"},
      {"array.json", "[]", "expected an object at $"},
      {"quoted.json", R"({"version":"4"})", "expected an integer at $.version"},
      {"trailing.json", R"({"probe_id":"SECRET",})", "invalid JSON at byte"},
      {"two.json", "{} {}", "content after the document"},
  };
  for (const Case& c : cases) {
    const std::string path = (root_ / c.file).string();
    Put(path, c.content);
    try {
      ConfigStore::Load<Settings>(path);
      ADD_FAILURE() << c.file;
    } catch (const core::InvalidData& error) {
      EXPECT_THAT(error.what(), StartsWith(path + " is not valid: ")) << c.file;
      EXPECT_THAT(error.what(), HasSubstr(c.json_message)) << c.file;
      // The message may say where the document is broken but must not quote its content, which can
      // hold secrets.
      EXPECT_THAT(error.what(), Not(HasSubstr("SECRET")));
      // Has to stop the test when there is no cause, since rethrowing a null exception pointer is
      // undefined.
      ASSERT_TRUE(error.Cause());
      EXPECT_THROW(std::rethrow_exception(error.Cause()), core::JsonError);
    }
  }
}

TEST_F(ConfigStoreTest, LiteralNullIsEmpty) {
  for (const char* content : {"null", " null\n", "\xEF\xBB\xBFnull"}) {
    Put(root_ / "n.json", content);
    const std::string path = (root_ / "n.json").string();
    // A null document gets a message of its own, different from "is not valid", with or without
    // white space or a byte order mark around it.
    EXPECT_EQ(LoadError(path), path + " is empty");
  }
}

TEST_F(ConfigStoreTest, PathIsReportedAsGiven) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(LoadError("./none.json"), "config file ./none.json does not exist");
  Put(root_ / "n.json", "null");
  EXPECT_EQ(LoadError("n.json"), "n.json is empty");
  // The current directory belongs to the whole process, so later tests would inherit it. The
  // checks above are EXPECT, which carry on after a failure and so still reach this line.
  fs::current_path(previous);
}

TEST_F(ConfigStoreTest, OtherReadFailuresPassAsIoErrors) {
  // Reading the process's own memory at address 0 fails with EIO.
  if (fs::exists("/proc/self/mem")) {
    EXPECT_THROW(ConfigStore::Load<Settings>("/proc/self/mem"), core::IoError);
  }
  // This file exists but cannot be opened, so the load must report an IoError and not claim that
  // the file is missing.
  const fs::path path = root_ / "locked.json";
  Put(path, "{}");
#ifdef _WIN32
  // A file another handle holds without sharing cannot be opened.
  const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(ConfigStore::Load<Settings>(path.string()), core::IoError);
  ::CloseHandle(held);
#else
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ::chmod(path.c_str(), 0);
  EXPECT_THROW(ConfigStore::Load<Settings>(path.string()), core::IoError);
#endif
}

TEST_F(ConfigStoreTest, LoadWithAFormatsOwnReader) {
  Put(root_ / "s.json", "\xEF\xBB\xBF{\"version\":3}");
  const std::string path = (root_ / "s.json").string();
  // The reader sees the parsed document, the mark skipped.
  const std::int64_t version = ConfigStore::Load(
      path, [](const boost::json::value& document) { return document.at("version").as_int64(); });
  EXPECT_EQ(version, 3);
  // A JsonError of the reader makes the file invalid, with the reader's message.
  try {
    // The explicit return type is needed because the body only throws, and without it the lambda
    // would return void.
    ConfigStore::Load(path, [](const boost::json::value&) -> int {
      throw core::JsonError("expected a string at $.version");
    });
    ADD_FAILURE() << "loaded";
  } catch (const core::InvalidData& error) {
    EXPECT_EQ(std::string(error.what()), path + " is not valid: expected a string at $.version");
  }
  // The file's own faults come first, with the same messages as Load<T>.
  Put(root_ / "n.json", "null");
  // This reader accepts anything, so the exception can only come from the check for a null
  // document before it.
  EXPECT_THROW(
      ConfigStore::Load((root_ / "n.json").string(), [](const boost::json::value&) { return 0; }),
      core::InvalidData);
}

TEST_F(ConfigStoreTest, WipeStringsClearsEveryStringValue) {
  boost::json::value document =
      boost::json::parse(R"({"key":"secret","list":["a",{"deep":"bc"}],"n":1,"name":null})");
  ConfigStore::WipeStrings(document);
  // Each string keeps its length and becomes zero bytes, six for "secret". Strings nested in
  // arrays and objects are wiped as well, while numbers stay as they are.
  EXPECT_EQ(document.at("key").as_string(), std::string(6, '\0'));
  EXPECT_EQ(document.at("list").at(0).as_string(), std::string(1, '\0'));
  EXPECT_EQ(document.at("list").at(1).at("deep").as_string(), std::string(2, '\0'));
  EXPECT_EQ(document.at("n"), 1);
}

}  // namespace
}  // namespace corvan::hosting
