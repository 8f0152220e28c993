/*
 * Turns doubles and 64-bit integers into text appended to the caller's string. For a double,
 * std::to_chars picks the shortest round-trip digits, and the code here only lays them out again,
 * as plain decimal or with an exponent. FormatNumber takes the same path into a fresh string.
 */
#include "corvan/core/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace corvan::core {

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a JSON number must be finite");
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
  char buffer[40];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e_pos = text.find('e');
  const std::string_view mantissa = text.substr(0, e_pos);
  // atoi accepts the leading '+' that to_chars writes; std::from_chars would reject it.
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent < 15) {
    if (exponent < 0) {
      out.append("0.");
      // 1e-05 has exponent -5, so four zeros precede the digit: 0.00001.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      // 1e+01 pads its one digit to two places, 10; 1.2345e+02 splits after three, 123.45. Zero
      // arrives as 0e+00 and gives 0.
      if (digits.size() <= int_digits) {
        out.append(digits);
        out.append(int_digits - digits.size(), '0');
      } else {
        out.append(digits, 0, int_digits);
        out.push_back('.');
        out.append(digits, int_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('E');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(exponent);
  // 1.5e-06 needs this zero to end in E-06; 1e+100 keeps its three digits.
  if (magnitude < 10) out.push_back('0');
  char exp_digits[8];
  auto [exp_end, exp_ec] = std::to_chars(exp_digits, exp_digits + sizeof exp_digits, magnitude);
  out.append(exp_digits, exp_end);
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

void AppendNumber(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace corvan::core
