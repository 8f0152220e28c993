// The one way a fuzz target reports a broken property: a message and an abort, which libFuzzer
// and the replay main both see as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

#include <boost/json/value.hpp>
#include <optional>

// JSON equality as a peer reading the text sees it: numbers compare by value whatever their
// kind, since a double with an integral value is written without a fraction and reads back as an
// integer ("0e300" -> "0").
inline bool JsonEquivalent(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!JsonEquivalent(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !JsonEquivalent(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

inline bool JsonEquivalent(const std::optional<boost::json::value>& a,
                           const std::optional<boost::json::value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || JsonEquivalent(*a, *b);
}
