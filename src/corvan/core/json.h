// Strict JSON text parsing and the one compact JSON writer of the system. Records are read and
// written through the field lists of json_record.h, which build on the parser and the writer here.
//
//   boost::json::value v = ParseJsonText(R"({"a":[1,2.5,null]})");   // throws JsonError
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();            // out == {"a":1}
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::core {

// Parses one whole JSON document. Strict: no comments, no trailing commas, nothing after the
// document, valid UTF-8 only, nesting at most 64 levels; a member given twice keeps its last
// value. Numbers with a fraction or an exponent are converted correctly rounded; one too large
// for a double becomes an infinity, which no number member accepts. Fails with JsonError, whose
// message names the byte offset but never quotes the text (files may hold secrets).
boost::json::value ParseJsonText(std::string_view text);

// A JSON value member that tells a missing member (no value) from a JSON null (a value of kind
// null). Written as the value it holds; without a value it is written as null.
struct JsonElement {
  std::optional<boost::json::value> value;

  bool HasValue() const noexcept { return value.has_value(); }
};

// The compact writer: no white space, strings with '"', '\' and the control characters below
// 0x20 escaped (\b \f \n \r \t, else \u00xx), everything else as raw UTF-8; a byte sequence that
// is not valid UTF-8 is written as U+FFFD so the output always is valid JSON. Numbers go through
// the one number formatter (AppendNumber). Commas are placed by the writer; the caller keeps the
// nesting balanced.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object; the member's value follows.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // Fails with JsonError for NaN and infinities.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A parsed value written back as an equal value.
  void Value(const boost::json::value& value);

  std::string& Output() noexcept { return out_; }

 private:
  void Separate() {
    if (comma_) out_.push_back(',');
  }
  void AppendQuoted(std::string_view text);

  std::string& out_;
  bool comma_ = false;
};

// Where inside a document a reader is, for error messages: "$", "$.agents[2].host". Paths live on
// the stack of the reader; a segment refers to its parent.
class JsonPath {
 public:
  JsonPath() = default;
  JsonPath Member(std::string_view name) const { return JsonPath(this, name, 0, Kind::kMember); }
  JsonPath Index(std::size_t index) const { return JsonPath(this, {}, index, Kind::kIndex); }
  // A member whose name came from the input (a map entry): written only when it is a plain
  // identifier, else by its position, so that no input text reaches a message.
  JsonPath Entry(std::string_view name, std::size_t position) const {
    return JsonPath(this, name, position, Kind::kEntry);
  }

  std::string ToString() const;

 private:
  enum class Kind { kRoot, kMember, kIndex, kEntry };
  JsonPath(const JsonPath* parent, std::string_view name, std::size_t index, Kind kind)
      : parent_(parent), name_(name), index_(index), kind_(kind) {}
  void AppendTo(std::string& out) const;

  const JsonPath* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  Kind kind_ = Kind::kRoot;
};

// Throws JsonError with "<what> at <path>", e.g. "expected an integer at $.id".
[[noreturn]] void ThrowJsonError(std::string_view what, const JsonPath& path);

}  // namespace corvan::core
