/*
 * Checks supplied parameters against their rules, fills in defaults and reads the outcome back
 * through typed getters. Resolve walks the parameters of a kind: an absent one gets DefaultValue,
 * a supplied one goes through TryValidate, where a Validator visits the rule and leaves either a
 * normalised JSON value or an error text. Names the kind does not know become errors too, and a
 * single error withholds the whole set. The getters and the Validator share AsInt64 and
 * AsFiniteDouble, so both agree on what counts as an integer or a number.
 */
#include "tessal/protocol/params.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "corvan/core/errors.h"
#include "corvan/core/number_format.h"

namespace tessal::protocol {
namespace {

using corvan::core::AppendNumber;

constexpr std::string_view kNotAParameter = "is not a parameter of this kind";

std::string BetweenText(std::int64_t min, std::int64_t max) {
  std::string text = "must be between ";
  AppendNumber(text, min);
  text.append(" and ");
  AppendNumber(text, max);
  return text;
}

std::string BetweenText(double min, double max) {
  std::string text = "must be between ";
  AppendNumber(text, min);
  text.append(" and ");
  AppendNumber(text, max);
  return text;
}

// An integer value only from an integer JSON kind: a number written with a fraction or an
// exponent ("10.0", "1e1") is read as a double and is not an integer text.
std::optional<std::int64_t> AsInt64(const boost::json::value& value) noexcept {
  if (value.is_int64()) return value.get_int64();
  // An unsigned value is taken only if it fits; a larger one would turn negative in the cast.
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

// Integers count as numbers too, so 10 is read as 10.0. Beyond 2^53 the conversion may round to a
// neighbouring double.
std::optional<double> AsFiniteDouble(const boost::json::value& value) noexcept {
  double number = 0;
  if (value.is_double()) {
    number = value.get_double();
  } else if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else {
    return std::nullopt;
  }
  // NaN must stop here: it compares false with both bounds, so the range test in Validator would
  // let it through.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// One check of one supplied value, with an overload for each kind of rule; std::visit does not
// compile if a kind has none. It holds only references, so it must not outlive the call that
// creates it. Every overload ends in Fail or Accept, which set both outputs, so no result of an
// earlier check remains in them.
struct Validator {
  const boost::json::value& supplied;
  boost::json::value& normalised;
  std::string& error;

  bool Fail(std::string text) const {
    // On failure the output is JSON null, never the rejected value.
    normalised = nullptr;
    error = std::move(text);
    return false;
  }
  bool Accept(boost::json::value value) const {
    normalised = std::move(value);
    error.clear();
    return true;
  }

  bool operator()(const IntParam& p) const {
    const auto value = AsInt64(supplied);
    if (!value) return Fail("must be an integer");
    // Both bounds are allowed values. For a size of 44 to 1400, 44 passes and 43 fails with "must
    // be between 44 and 1400".
    if (*value < p.min || *value > p.max) return Fail(BetweenText(p.min, p.max));
    return Accept(ParamSpec::ToElement(*value));
  }
  bool operator()(const NumberParam& p) const {
    const auto value = AsFiniteDouble(supplied);
    if (!value) return Fail("must be a number");
    if (*value < p.min || *value > p.max) return Fail(BetweenText(p.min, p.max));
    // The value is stored as a double even when it was supplied as an integer.
    return Accept(ParamSpec::ToElement(*value));
  }
  bool operator()(const BoolParam&) const {
    if (!supplied.is_bool()) return Fail("must be a boolean");
    return Accept(ParamSpec::ToElement(supplied.get_bool()));
  }
  bool operator()(const EnumParam& p) const {
    // A value that is not a string falls through to the same error as an unknown word. The match
    // is exact, so "REV" is refused where "rev" is allowed.
    if (supplied.is_string()) {
      const std::string_view text = supplied.get_string();
      for (std::string_view allowed : p.values) {
        if (allowed == text) return Accept(ParamSpec::ToElement(allowed));
      }
    }
    std::string text = "must be one of: ";
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append(p.values[i]);
    }
    return Fail(std::move(text));
  }
};

std::string_view BoolText(bool value) { return value ? "True" : "False"; }

// Tells a missing parameter from one of the wrong kind: only absence throws std::out_of_range
// here. A parameter that is present as JSON null is returned, and the getter then rejects it
// through WrongKind.
const boost::json::value& Require(const ParamValues& values, std::string_view name) {
  const boost::json::value* value = values.Find(name);
  if (value == nullptr) {
    throw std::out_of_range("the parameter set has no \"" + std::string(name) + "\"");
  }
  return *value;
}

[[noreturn]] void WrongKind(std::string_view name, std::string_view expected) {
  throw corvan::core::InvalidData("the parameter \"" + std::string(name) + "\" is not " +
                                  std::string(expected));
}

}  // namespace

std::string_view ToString(ParamType type) noexcept {
  switch (type) {
    case ParamType::Int:
      return "Int";
    case ParamType::Number:
      return "Number";
    case ParamType::Bool:
      return "Bool";
    case ParamType::Enum:
      return "Enum";
  }
  return "?";
}

boost::json::value ParamSpec::DefaultValue() const {
  // The type of the rule's default selects the ToElement overload. The default is not checked
  // against the rule's bounds, so the catalogue has to keep it within them.
  return std::visit([](const auto& p) { return ToElement(p.default_value); }, rule);
}

bool ParamSpec::TryValidate(const boost::json::value& supplied, boost::json::value& normalised,
                            std::string& error) const {
  return std::visit(Validator{supplied, normalised, error}, rule);
}

boost::json::value ParamSpec::ToElement(std::int64_t value) { return boost::json::value(value); }

boost::json::value ParamSpec::ToElement(double value) {
  // JSON has no form for NaN or infinity, so neither may enter a value.
  if (!std::isfinite(value)) throw std::invalid_argument("a JSON number must be finite");
  return boost::json::value(value);
}

boost::json::value ParamSpec::ToElement(bool value) { return boost::json::value(value); }

boost::json::value ParamSpec::ToElement(std::string_view value) {
  // The text is copied into the JSON string, so the result does not depend on the view.
  return boost::json::value(boost::json::string(value));
}

std::string ParamSpec::ToString() const {
  static constexpr std::string_view kRecordNames[] = {"IntParam", "NumberParam", "BoolParam",
                                                      "EnumParam"};
  // The names are indexed by the variant's active alternative, so their order must follow the
  // order of the alternatives in the rule's type.
  std::string text(kRecordNames[rule.index()]);
  text.append(" { Name = ").append(name);
  text.append(", Description = ").append(description);
  text.append(", Unit = ").append(unit.value_or(""));
  std::visit(
      [&text](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        text.append(", Default = ");
        if constexpr (std::is_same_v<P, BoolParam>) {
          text.append(BoolText(p.default_value));
        } else if constexpr (std::is_same_v<P, EnumParam>) {
          text.append(p.default_value).append(", Values = [");
          for (std::size_t i = 0; i < p.values.size(); ++i) {
            if (i > 0) text.append(", ");
            text.append(p.values[i]);
          }
          text.append("]");
        } else {
          AppendNumber(text, p.default_value);
          text.append(", Min = ");
          AppendNumber(text, p.min);
          text.append(", Max = ");
          AppendNumber(text, p.max);
        }
      },
      rule);
  text.append(" }");
  return text;
}

// The pointer leads into this set and is valid only while the set lives. A null pointer means the
// name is absent; a present JSON null gives a pointer to that null.
const boost::json::value* ParamValues::Find(std::string_view name) const noexcept {
  return values_.if_contains(name);
}

std::int64_t ParamValues::GetInt64(std::string_view name) const {
  // A stored 10.0 is refused here, while GetDouble accepts a stored 10.
  const auto value = AsInt64(Require(*this, name));
  if (!value) WrongKind(name, "an integer");
  return *value;
}

double ParamValues::GetDouble(std::string_view name) const {
  const auto value = AsFiniteDouble(Require(*this, name));
  if (!value) WrongKind(name, "a number");
  return *value;
}

bool ParamValues::GetBool(std::string_view name) const {
  const boost::json::value& value = Require(*this, name);
  if (!value.is_bool()) WrongKind(name, "a boolean");
  return value.get_bool();
}

std::string_view ParamValues::GetString(std::string_view name) const {
  const boost::json::value& value = Require(*this, name);
  if (!value.is_string()) WrongKind(name, "a string");
  // The view refers to the string inside this set and must not be used after the set is gone.
  return value.get_string();
}

// Goes on after an error, so the caller learns of all of them at once. Given size 43 and an
// unknown name x for "udp_echo", rate_hz and port take their defaults, size and x each get an
// error, and no values are returned. A null object means that nothing was supplied and every
// default applies.
ParamResolution ParamResolution::Resolve(std::span<const ParamSpec> params,
                                         const boost::json::object* supplied) {
  boost::json::object values;
  values.reserve(params.size());
  ParamErrors errors;
  // A supplied name is checked against the kind's names through a set: the peer decides how many
  // names it sends, so nothing here may scan a list that grows with them.
  std::unordered_set<std::string_view> names;
  names.reserve(params.size());
  for (const ParamSpec& param : params) names.insert(param.name);

  for (const ParamSpec& param : params) {
    const boost::json::value* given = supplied ? supplied->if_contains(param.name) : nullptr;
    // Only an absent name gets the default; a supplied JSON null goes on to validation and fails
    // there.
    if (given == nullptr) {
      values.emplace(param.name, param.DefaultValue());
      continue;
    }
    boost::json::value normalised;
    std::string error;
    if (param.TryValidate(*given, normalised, error)) {
      values.emplace(param.name, std::move(normalised));
    } else {
      errors.emplace_back(std::string(param.name), std::move(error));
    }
  }

  if (supplied != nullptr) {
    // This second pass puts the errors for unknown names after those for known parameters.
    for (const auto& member : *supplied) {
      const std::string_view key = member.key();
      if (!names.contains(key)) {
        errors.emplace_back(std::string(key), std::string(kNotAParameter));
      }
    }
  }

  // The partly filled values are dropped here, so a caller gets either a complete set or errors,
  // not both.
  if (!errors.empty()) return ParamResolution(std::nullopt, std::move(errors));
  return ParamResolution(ParamValues(std::move(values)), std::move(errors));
}

// The text belongs to this resolution and the pointer must not outlive it. A null pointer means
// only that this name has no error; another name may still have one.
const std::string* ParamResolution::ErrorFor(std::string_view name) const noexcept {
  for (const auto& [key, text] : errors_) {
    if (key == name) return &text;
  }
  return nullptr;
}

}  // namespace tessal::protocol
