/*
 * Parses JSON text strictly into a DOM, writes JSON compactly, and renders a position in a
 * document for error messages. The parser sends events to a handler that assembles values on a
 * stack, and the finished root value is released from that stack at the end. The writer appends to
 * a string owned by the caller and carries one flag between calls, which tells whether the next
 * item needs a comma before it.
 */
#include "corvan/core/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <string>

#include "corvan/core/errors.h"
#include "corvan/core/number_format.h"

namespace corvan::core {
namespace {

namespace bj = boost::json;

// Builds the DOM like boost::json::parser does, but converts fractional and exponent numbers
// again with std::from_chars, which rounds correctly where Boost's own conversion may not.
class ValueHandler {
 public:
  // basic_parser requires these four constants of its handler; the largest size_t leaves the sizes
  // unlimited in practice.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bj::value_stack stack;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // Members are already on the stack when their object ends. push_object takes n key and value
  // pairs off and puts one object in their place, so {"a":1,"b":2} arrives here with n = 2.
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  // Long or escaped text may come in pieces. push_chars gathers them until push_key or push_string
  // adds the last piece and forms the whole string.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  // Keeps the earlier pieces of a number's text, so that on_double can convert it as a whole. The
  // integer handlers only clear them, since their values are exact already.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  // Here s is only the last piece, so it is joined to number_ first. The new result replaces d
  // only if from_chars succeeds and uses every character. Clearing number_ afterwards keeps these
  // digits out of the next number.
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // Out of range: keep Boost's value, an infinity for an overflow and zero for an underflow.
    if (ec == std::errc() && end == number_.data() + number_.size()) d = exact;
    number_.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string number_;
};

bj::parse_options StrictOptions() {
  bj::parse_options options;
  // ThrowParseError spells this limit out in its message, so the two must change together.
  options.max_depth = 64;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

[[noreturn]] void ThrowParseError(const bj::error_code& ec, std::size_t offset) {
  std::string message = "invalid JSON at byte ";
  message += std::to_string(offset);
  message += ": ";
  if (ec == bj::error::too_deep) {
    message += "nesting deeper than 64 levels";
  } else if (ec == bj::error::extra_data) {
    message += "content after the document";
  } else if (ec == bj::error::incomplete) {
    message += "the document is incomplete";
  } else {
    // Boost's texts name the kind of fault only ("syntax error", "expected comma").
    message += ec.message();
  }
  throw JsonError(message);
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at text[i] (which is >= 0x80), or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the range
  // tests.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // Bounds for the second byte, which some leads narrow: E0 and F0 raise the lower one to refuse
  // overlong forms, and F4 lowers the upper one to stay within U+10FFFF. So E2 82 AC gives 3,
  // while E0 80 80 gives 0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the reads below in
  // bounds.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

boost::json::value ParseJsonText(std::string_view text) {
  bj::basic_parser<ValueHandler> parser(StrictOptions());
  bj::error_code ec;
  // Passing false says that no more input follows, so a document that is cut short fails as
  // incomplete instead of waiting for the rest.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) ThrowParseError(ec, consumed);
  // Text left over after a complete document is not an error to write_some, so it is checked here.
  if (consumed < text.size()) ThrowParseError(bj::error::extra_data, consumed);
  return parser.handler().stack.release();
}

// Each item calls Separate before it writes, and opening a container clears comma_ so that its
// first item gets no comma. BeginObject, Key("a"), Int(1), Key("b") thus gives {"a":1,"b": with a
// single comma.
void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // Set even after an empty object, because the closed object is itself an item that a following
  // sibling must be separated from.
  comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  comma_ = true;
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendQuoted(name);
  out_.push_back(':');
  // The value's own call to Separate must not put a comma after the colon.
  comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  Separate();
  AppendQuoted(text);
  comma_ = true;
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  AppendNumber(out_, value);
  comma_ = true;
}

void JsonWriter::Uint(std::uint64_t value) {
  Separate();
  AppendNumber(out_, value);
  comma_ = true;
}

void JsonWriter::Double(double value) {
  // Checked before Separate, so a refused number adds no comma or digits; what was written
  // earlier, such as its key, stays in the output.
  if (!std::isfinite(value)) throw JsonError("a number that is not finite cannot be written");
  Separate();
  AppendNumber(out_, value);
  comma_ = true;
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
  comma_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
  comma_ = true;
}

// Recurses once per nesting level. Values from ParseJsonText are at most 64 levels deep, but
// nothing here limits a value built another way.
void JsonWriter::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      Null();
      return;
    case bj::kind::bool_:
      Bool(value.get_bool());
      return;
    case bj::kind::int64:
      Int(value.get_int64());
      return;
    case bj::kind::uint64:
      Uint(value.get_uint64());
      return;
    case bj::kind::double_:
      // Throws for an infinity, which ParseJsonText yields for a number too large for a double,
      // such as 1e999.
      Double(value.get_double());
      return;
    case bj::kind::string: {
      const bj::string& s = value.get_string();
      String(std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array:
      BeginArray();
      for (const bj::value& element : value.get_array()) Value(element);
      EndArray();
      return;
    case bj::kind::object:
      BeginObject();
      for (const bj::key_value_pair& member : value.get_object()) {
        Key(std::string_view(member.key().data(), member.key().size()));
        Value(member.value());
      }
      EndObject();
      return;
  }
}

void JsonWriter::AppendQuoted(std::string_view text) {
  out_.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (c >= 0x80) {
        const std::size_t length = Utf8SequenceLength(text, run);
        // An invalid byte ends the run and is replaced below; valid sequences are stepped over
        // whole and copied unchanged.
        if (length == 0) break;
        run += length;
      } else {
        ++run;
      }
    }
    out_.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
        } else {
          // Only one byte is consumed per replacement, so E2 82 followed by a quote gives two
          // replacement characters and then the escaped quote.
          out_.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not valid UTF-8
        }
        break;
    }
    ++i;
  }
  out_.push_back('"');
}

void JsonPath::AppendTo(std::string& out) const {
  // Parents go first, so the text reads from the root down. Segments hold a pointer to their
  // parent and a view of their name, and both must still be alive when the path is rendered.
  if (parent_ != nullptr) parent_->AppendTo(out);
  switch (kind_) {
    case Kind::kRoot:
      out.push_back('$');
      return;
    case Kind::kMember:
      out.push_back('.');
      out.append(name_);
      return;
    case Kind::kIndex:
      out.push_back('[');
      out.append(std::to_string(index_));
      out.push_back(']');
      return;
    case Kind::kEntry: {
      // Plain means 1 to 64 ASCII letters, digits, underscores or hyphens. Other names show only
      // their position: "my key" as entry 3 is written [#3].
      bool plain = !name_.empty() && name_.size() <= 64;
      for (char c : name_) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!word) plain = false;
      }
      if (plain) {
        out.push_back('.');
        out.append(name_);
      } else {
        out.append("[#");
        out.append(std::to_string(index_));
        out.push_back(']');
      }
      return;
    }
  }
}

std::string JsonPath::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

// The path is turned into text only here, so a reader that meets no error builds no path strings.
void ThrowJsonError(std::string_view what, const JsonPath& path) {
  std::string message(what);
  message += " at ";
  message += path.ToString();
  throw JsonError(message);
}

}  // namespace corvan::core
