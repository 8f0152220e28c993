// The one text form of numbers in this system: the JSON writer, parameter normalisation, range
// messages and block signatures all use it, so that 10, 10.0 and 1e1 read alike everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace corvan::core {

// Appends the shortest decimal text that reads back to the same double: plain digits with "."
// and no trailing ".0" while the decimal exponent lies in [-5, 15) ("10", "0.1", "1000",
// "0.00001"), otherwise one digit, the fraction and an exponent of at least two digits
// ("1E+15", "1.5E-06"). Negative zero is written "-0". NaN and infinities are not numbers of
// this system: they throw std::invalid_argument.
void AppendNumber(std::string& out, double value);
std::string FormatNumber(double value);

// Plain decimal with a leading "-" when negative.
void AppendNumber(std::string& out, std::int64_t value);
void AppendNumber(std::string& out, std::uint64_t value);

}  // namespace corvan::core
