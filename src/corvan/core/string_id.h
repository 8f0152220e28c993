// Ids that travel as JSON strings. Each id kind is its own type, StringId<Tag> with a tag of its
// own, so ids of different kinds can neither be mixed up nor compared.
//
//   struct TaskIdTag;
//   using TaskId = corvan::core::StringId<TaskIdTag>;   // JSON form comes with the template
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvan/core/json_record.h"

namespace corvan::core {

template <class Tag>
class StringId {
 public:
  // The default id holds no text; it is written in JSON as null.
  StringId() = default;
  explicit StringId(std::string value) : value_(std::move(value)) {}
  explicit StringId(std::optional<std::string> value) : value_(std::move(value)) {}
  explicit StringId(const char* value) : value_(std::string(value)) {}

  const std::optional<std::string>& Value() const noexcept { return value_; }
  // The id's text alone; empty when there is none.
  std::string ToString() const { return value_.value_or(std::string()); }

  friend bool operator==(const StringId&, const StringId&) = default;

 private:
  std::optional<std::string> value_;
};

template <class Tag>
StringId<Tag> JsonIdParse(JsonType<StringId<Tag>>, std::string_view text) {
  return StringId<Tag>(std::string(text));
}

template <class Tag>
const std::optional<std::string>& JsonIdFormat(const StringId<Tag>& id) {
  return id.Value();
}

struct NodeIdTag;
// The id of a node (an agent).
using NodeId = StringId<NodeIdTag>;

}  // namespace corvan::core

template <class Tag>
struct std::hash<corvan::core::StringId<Tag>> {
  std::size_t operator()(const corvan::core::StringId<Tag>& id) const noexcept {
    return id.Value() ? std::hash<std::string>{}(*id.Value()) : 0;
  }
};
