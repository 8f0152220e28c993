/*
 * Fixes the exact decimal text that numbers are turned into. FormatNumber returns the text for a
 * double and throws on infinity and NaN, while AppendNumber adds integers to an existing string.
 */
#include "corvan/core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvan::core {
namespace {

TEST(NumberFormatTest, DoublesTakeTheShortestTextThatReadsBack) {
  // The switch to an exponent is pinned from both sides: 123456789012345 stays plain but 1e15 does
  // not, and 0.00001 stays plain while 0.000001 becomes 1E-06. Exponents have a sign and at least
  // two digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {10.0, "10"},
      {1e1, "10"},
      {0.1, "0.1"},
      {1000.0, "1000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1673382441.141209, "1673382441.141209"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E+15"},
      {1.5e20, "1.5E+20"},
      {0.00001, "0.00001"},
      {0.000001, "1E-06"},
      {-1.25e-7, "-1.25E-07"},
      {1e300, "1E+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
      {5e-324, "5E-324"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatNumber(value), text);
    // Negative zero equals zero here, so only the text comparison above checks its sign.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(NumberFormatTest, NonFiniteValuesAreRefused) {
  EXPECT_THROW(FormatNumber(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(FormatNumber(std::nan("")), std::invalid_argument);
}

TEST(NumberFormatTest, IntegersArePlainDecimal) {
  std::string out;
  AppendNumber(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  AppendNumber(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace corvan::core
