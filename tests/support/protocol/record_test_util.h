// Helpers for the golden-text tests of the protocol's JSON records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvan/core/errors.h"
#include "tessal/protocol/tessal_json.h"

namespace tessal::protocol::test_support {

// The message of the JsonError that `read` throws, or "(no error)".
inline std::string JsonErrorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const corvan::core::JsonError& error) {
    return error.what();
  }
  return "(no error)";
}

// Reads one record; a text that reads as no record (JSON null) fails the test's call.
template <class T>
T ReadOne(std::string_view text) {
  std::optional<T> record = TessalJsonContext::Parse<T>(text);
  if (!record) throw std::logic_error("the text read as no record");
  return *record;
}

// Reads a text and writes the record again: the golden text comes back byte for byte.
template <class T>
void ExpectRoundTrip(std::string_view golden) {
  SCOPED_TRACE(std::string(golden));
  EXPECT_EQ(TessalJsonContext::Write(ReadOne<T>(golden)), golden);
}

}  // namespace tessal::protocol::test_support
