#include "corvan/hosting/console_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace corvan::hosting {
namespace {

// An inclusive range; 16 bits are enough because IsBare refuses anything above U+FFFF before the
// table is searched.
struct CodePointRange {
  std::uint16_t first;
  std::uint16_t last;
};

// IsLetterOrDigit searches this table by halving, so the ranges must stay in ascending order and
// must not overlap.
constexpr CodePointRange kLetterOrDigitRanges[] = {
#include "corvan/hosting/unicode_ranges.inc"
};

// ASCII characters allowed in a bare value: letters, digits and "-", ".", "/", ":", "_".
constexpr bool IsBareAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool IsLetterOrDigit(std::uint32_t code_point) {
  const auto* end = std::end(kLetterOrDigitRanges);
  // The first range whose last code point is not below the one looked for.
  const auto* it = std::lower_bound(
      std::begin(kLetterOrDigitRanges), end, code_point,
      [](const CodePointRange& range, std::uint32_t cp) { return range.last < cp; });
  // The search looked at upper ends only, so the lower end is checked here. With ranges 0x30-0x39
  // and 0x41-0x5A, for example, 0x3A lands on the second range and is refused because 0x41 is
  // above it.
  return it != end && it->first <= code_point;
}

// Decodes one UTF-8 sequence at text[i], advancing i. Returns false for a malformed sequence
// (truncated, overlong, a surrogate, beyond U+10FFFF).
bool DecodeUtf8(std::string_view text, std::size_t& i, std::uint32_t& code_point) {
  // The caller guarantees i < text.size(). On failure i stays where it was, while code_point may
  // already hold a partial value.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  std::uint32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    code_point = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) in lead position, or a lead of 0xF8 and above.
    return false;
  }
  if (text.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (code_point < minimum || code_point > 0x10FFFF) return false;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
  i += length;
  return true;
}

bool IsBare(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!IsBareAscii(c)) return false;
      ++i;
      continue;
    }
    std::uint32_t code_point;
    if (!DecodeUtf8(text, i, code_point)) return false;
    // Beyond the Basic Multilingual Plane a character takes two UTF-16 units, neither of which
    // is a letter, so it always needs quotes.
    if (code_point > 0xFFFF || !IsLetterOrDigit(code_point)) return false;
  }
  return true;
}

// Collects the digits from the last to the first, then writes them in reverse after the padding.
// The width is a minimum that does not count the sign: 7 with width 3 gives "007", and -5 with
// width 4 gives "-0005".
void AppendDigits(std::string& out, std::int64_t value, int width) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps the smallest int64 value defined; its magnitude does not
  // fit the signed type.
  std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out.push_back('-');
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// "\u00XX" for a control character, so that a record always stays on its one line.
void AppendEscape(std::string& out, unsigned char code) {
  constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(kHex[code >> 4]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

std::string ConsoleNodeLog::Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void ConsoleNodeLog::AppendQuoted(std::string& out, std::string_view text) {
  if (IsBare(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control character (U+0080 to U+009F), two bytes in UTF-8; some terminals and log
      // viewers take U+0085 for a line break.
      AppendEscape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string ConsoleNodeLog::FormatTimestamp(std::chrono::system_clock::time_point time) {
  std::string out;
  AppendTimestamp(out, time);
  return out;
}

void ConsoleNodeLog::AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day is never negative: one
  // millisecond before the epoch falls on day -1 and prints as 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  AppendDigits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  AppendDigits(out, clock.hours().count(), 2);
  out.push_back(':');
  AppendDigits(out, clock.minutes().count(), 2);
  out.push_back(':');
  AppendDigits(out, clock.seconds().count(), 2);
  out.push_back('.');
  AppendDigits(out, clock.subseconds().count(), 3);
  out.push_back('Z');
}

void ConsoleNodeLog::Log(corvan::core::NodeLogLevel level, std::string_view message,
                         std::span<const corvan::core::LogField> fields) noexcept {
  // The method is noexcept, so an exception leaving it would end the process.
  try {
    std::string line;
    line.reserve(256);
    line.append("ts=");
    AppendTimestamp(line, clock_.UtcNow());
    line.append(" level=");
    line.append(corvan::core::ToString(level));
    line.append(" msg=");
    AppendQuoted(line, message);
    for (const auto& field : fields) {
      line.push_back(' ');
      line.append(field.Key());
      line.push_back('=');
      const auto& value = field.Value();
      // A field without a value is written like one with an empty text: key="".
      AppendQuoted(line, value ? std::string_view(*value) : std::string_view());
    }
    line.push_back('\n');
    WriteLine(line);
  } catch (...) {
    // Out of memory or a failing clock: the record is dropped, the caller goes on.
  }
}

void ConsoleNodeLog::WriteLine(const std::string& line) noexcept {
  std::lock_guard guard(lock_);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line. The loop continues with the rest under the same
    // lock, so no other record gets in between.
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A broken or closed output drops the line rather than failing the caller.
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace corvan::hosting
