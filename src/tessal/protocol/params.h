// Parameters of the measurement kinds: each kind declares its parameters as ParamSpec values, and
// ParamResolution::Resolve checks an agent's supplied "params" object against them, fills in the
// defaults and produces either a complete ParamValues or the error text of every bad name. The
// measurement blocks read their settings from the ParamValues; chunk headers copy it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessal::protocol {

enum class ParamType : std::uint8_t { Int = 0, Number = 1, Bool = 2, Enum = 3 };

std::string_view ToString(ParamType type) noexcept;

// A signed 64-bit integer within inclusive bounds.
struct IntParam {
  std::int64_t default_value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  friend constexpr bool operator==(const IntParam&, const IntParam&) = default;
};

// A finite double within inclusive bounds.
struct NumberParam {
  double default_value = 0;
  double min = 0;
  double max = 0;
  friend constexpr bool operator==(const NumberParam&, const NumberParam&) = default;
};

struct BoolParam {
  bool default_value = false;
  friend constexpr bool operator==(const BoolParam&, const BoolParam&) = default;
};

// One of a fixed list of strings, matched exactly.
struct EnumParam {
  std::string_view default_value;
  std::span<const std::string_view> values;
  // The allowed list compares by identity: two parameters are alike only when they share it.
  friend constexpr bool operator==(const EnumParam& a, const EnumParam& b) noexcept {
    return a.default_value == b.default_value && a.values.data() == b.values.data() &&
           a.values.size() == b.values.size();
  }
};

// One parameter of a kind: its JSON member name, description, unit (none when it has no unit) and
// the record of its type, default and checks.
struct ParamSpec {
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> unit;
  std::variant<IntParam, NumberParam, BoolParam, EnumParam> rule;

  ParamType Type() const noexcept { return static_cast<ParamType>(rule.index()); }

  // The default as a fresh JSON value on every call.
  boost::json::value DefaultValue() const;

  // Checks one supplied value. On success `normalised` holds a freshly made JSON value of the
  // parameter's type and `error` is empty; on failure `normalised` is null and `error` holds the
  // text that tells the agent what was wrong. The type test comes before the range test.
  bool TryValidate(const boost::json::value& supplied, boost::json::value& normalised,
                   std::string& error) const;

  // A typed value as a standalone JSON value: integers as int64, doubles (finite only) as
  // doubles, booleans, strings.
  static boost::json::value ToElement(std::int64_t value);
  static boost::json::value ToElement(double value);
  static boost::json::value ToElement(bool value);
  static boost::json::value ToElement(std::string_view value);

  // "IntParam { Name = rate_hz, Description = , Unit = Hz, Default = 10, Min = 1, Max = 200 }"
  std::string ToString() const;

  friend constexpr bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

// A resolved parameter set: exactly one value per parameter of the kind, in the kind's order.
// Only ParamResolution::Resolve makes one, and only when every supplied value was valid.
class ParamValues {
 public:
  const boost::json::object& Values() const noexcept { return values_; }
  // The value of one parameter, or nullptr when the set has no such name.
  const boost::json::value* Find(std::string_view name) const noexcept;

  // Typed reads of one value. A missing name throws std::out_of_range; a value of another JSON
  // kind throws corvan::core::InvalidData. GetDouble accepts every JSON number.
  std::int64_t GetInt64(std::string_view name) const;
  double GetDouble(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::string_view GetString(std::string_view name) const;

 private:
  friend class ParamResolution;
  explicit ParamValues(boost::json::object values) : values_(std::move(values)) {}

  boost::json::object values_;
};

// Error texts keyed by parameter name (or by a supplied name that is no parameter), in the order
// they were found.
using ParamErrors = std::vector<std::pair<std::string, std::string>>;

// The outcome of checking supplied parameters against a kind's list.
class ParamResolution {
 public:
  // Validates every supplied value of a known name, defaults the others, and reports each
  // supplied name the kind does not have as "is not a parameter of this kind". A JSON null is a
  // supplied value. `supplied` may be nullptr (nothing supplied). Never throws for bad input.
  static ParamResolution Resolve(std::span<const ParamSpec> params,
                                 const boost::json::object* supplied);

  // The resolved set; none when there is an error.
  const std::optional<ParamValues>& Values() const noexcept { return values_; }
  const ParamErrors& Errors() const noexcept { return errors_; }
  bool IsValid() const noexcept { return errors_.empty(); }
  // The error text for one name, or nullptr when that name has none.
  const std::string* ErrorFor(std::string_view name) const noexcept;

 private:
  ParamResolution(std::optional<ParamValues> values, ParamErrors errors)
      : values_(std::move(values)), errors_(std::move(errors)) {}

  std::optional<ParamValues> values_;
  ParamErrors errors_;
};

}  // namespace tessal::protocol
