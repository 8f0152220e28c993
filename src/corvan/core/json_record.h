// One field list per record drives both reading and writing of its JSON form: the members in
// declaration order with their JSON names, and the record's null rule. Every JSON record of the
// system (RPC envelope and payloads, handshake records, control messages, chunk headers,
// configuration files) goes through ToJson / WriteJson / FromJson / ParseJson below.
//
// Declaring a record (in the record's own namespace; the function is found by argument-dependent
// lookup and must be constexpr):
//
//   struct AgentEndpoint {
//     corvan::core::NodeId agent_id;
//     std::optional<std::string> host = std::string();   // null reads as no value
//     std::int32_t tcp_port = 0;
//     std::optional<std::vector<std::int32_t>> udp_ports = std::vector<std::int32_t>();
//   };
//   constexpr auto DescribeJson(corvan::core::JsonType<AgentEndpoint>) {
//     using corvan::core::JsonField;
//     return corvan::core::JsonFields(corvan::core::JsonNulls::Omit,
//                                     JsonField{"agent_id", &AgentEndpoint::agent_id},
//                                     JsonField{"host", &AgentEndpoint::host},
//                                     JsonField{"tcp_port", &AgentEndpoint::tcp_port},
//                                     JsonField{"udp_ports", &AgentEndpoint::udp_ports});
//   }
//
//   std::string text = corvan::core::ToJson(endpoint);
//   auto e = corvan::core::ParseJson<AgentEndpoint>(text);                 // JsonError on faults
//   auto maybe = corvan::core::ParseJson<std::optional<AgentEndpoint>>("null");  // no value
//
// Member kinds (T is any kind of this list):
//   bool, int32_t, int64_t, uint32_t, uint64_t, double  always written; read from JSON numbers
//       only (integers: integral text in range, no fraction or exponent; double: any finite
//       number); JSON null is an error.
//   std::string                  always written; read from a string; JSON null is an error.
//   std::optional<T>             left out (JsonNulls::Omit) or written as null (JsonNulls::Write)
//                                when empty; JSON null reads as empty; a missing member keeps
//                                the default, so initialise it engaged where the default is "".
//   std::vector<T>               a JSON array, replacing the default list; null is an error.
//   std::vector<std::pair<K, T>> a JSON object in entry order, K a std::string or an id type;
//                                a repeated name keeps its last value; null is an error.
//   boost::json::value           any JSON value, JSON null included, written back as it is.
//   boost::json::object, array   a JSON object or array of any values.
//   JsonElement                  any JSON value; keeps a JSON null apart from a missing member.
//   a record                     a nested JSON object by its own field list; null is an error.
//   an id type                   a JSON string (null when the id holds no text); reading JSON
//                                null fails with "id must be a string".
//   a custom value type          whatever its two hook functions write and read.
// Inside lists and maps an empty optional element is written as null.
//
// Reading starts from a default-constructed record, sets each member that the object gives, by
// exact name, and skips unknown members however deep. Errors are JsonError with a path:
// "expected an integer at $.agents[0].tcp_port".
//
// An id type joins by declaring, in its own namespace:
//   Id JsonIdParse(corvan::core::JsonType<Id>, std::string_view text);   // may throw
//   std::optional<std::string> JsonIdFormat(const Id& id);               // no text: written null
// (string_id.h does this for every StringId). A custom value type joins by declaring:
//   void JsonWriteValue(corvan::core::JsonWriter& writer, const V& value);
//   V JsonReadValue(corvan::core::JsonType<V>, const boost::json::value& json,
//                   const corvan::core::JsonPath& path);
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvan/core/errors.h"
#include "corvan/core/json.h"

namespace corvan::core {

// How a record writes its optional members that hold no value.
enum class JsonNulls {
  Omit,   // left out: the RPC envelope, its payloads and the control messages
  Write,  // written as null: the handshake records and the configuration files
};

// The tag through which record field lists and id conversions are found.
template <class T>
struct JsonType {
  using type = T;
};

template <class Record, class Member>
struct JsonField {
  std::string_view name;
  Member Record::*pointer;
};
template <class Record, class Member>
JsonField(const char*, Member Record::*) -> JsonField<Record, Member>;

template <class Record, class... Members>
struct JsonRecordFields {
  JsonNulls nulls;
  std::tuple<JsonField<Record, Members>...> fields;
};

template <class Record, class... Members>
constexpr JsonRecordFields<Record, Members...> JsonFields(JsonNulls nulls,
                                                          JsonField<Record, Members>... fields) {
  return {nulls, std::tuple<JsonField<Record, Members>...>(fields...)};
}

template <class T>
concept JsonRecord = requires {
  DescribeJson(JsonType<T>{});
};

template <class T>
concept JsonId = requires(const T& id, std::string_view text) {
  { JsonIdParse(JsonType<T>{}, text) } -> std::same_as<T>;
  JsonIdFormat(id);
};

template <class T>
concept JsonCustomValue = requires(JsonWriter& writer, const T& value,
                                   const boost::json::value& json, const JsonPath& path) {
  JsonWriteValue(writer, value);
  { JsonReadValue(JsonType<T>{}, json, path) } -> std::same_as<T>;
};

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsEntryList : std::false_type {};
template <class K, class V>
struct IsEntryList<std::vector<std::pair<K, V>>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// One constant per record type, built at compile time.
template <class T>
inline constexpr auto kFieldsOf = DescribeJson(JsonType<T>{});

// An id's text for a member name: a name cannot be null.
template <class K>
void WriteKey(JsonWriter& writer, const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    writer.Key(key);
  } else if constexpr (JsonId<K>) {
    const auto& text = JsonIdFormat(key);
    if (!text) throw JsonError("id must be a string");
    writer.Key(*text);
  } else {
    static_assert(kAlwaysFalse<K>, "a map key must be a std::string or an id type");
  }
}

template <class Id>
Id ParseId(std::string_view text, const JsonPath& path) {
  try {
    return JsonIdParse(JsonType<Id>{}, text);
  } catch (const JsonError&) {
    throw;
  } catch (const Exception& error) {
    // A malformed id text (a bad UUID) fails the read like any other fault of the document.
    throw JsonError(std::string(error.what()) + " at " + path.ToString(), std::current_exception());
  }
}

template <class T>
void WriteValue(JsonWriter& writer, const T& value);

template <class T>
T ReadValue(const boost::json::value& json, const JsonPath& path);

template <class Record>
void WriteRecord(JsonWriter& writer, const Record& record) {
  const auto& description = kFieldsOf<Record>;
  writer.BeginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = record.*(field.pointer);
              using Member = std::remove_cvref_t<decltype(member)>;
              if constexpr (IsOptional<Member>::value) {
                if (!member.has_value()) {
                  if (description.nulls == JsonNulls::Write) {
                    writer.Key(field.name);
                    writer.Null();
                  }
                  return;
                }
              }
              writer.Key(field.name);
              WriteValue(writer, member);
            }(),
            ...);
      },
      description.fields);
  writer.EndObject();
}

template <class Record>
Record ReadRecord(const boost::json::value& json, const JsonPath& path) {
  if (!json.is_object()) ThrowJsonError("expected an object", path);
  const auto& description = kFieldsOf<Record>;
  Record record{};
  for (const boost::json::key_value_pair& entry : json.get_object()) {
    const std::string_view key(entry.key().data(), entry.key().size());
    std::apply(
        [&](const auto&... field) {
          // The first field of that name takes the value; an unknown name matches none.
          (void)((key == field.name &&
                  ([&] {
                    auto& member = record.*(field.pointer);
                    using Member = std::remove_cvref_t<decltype(member)>;
                    member = ReadValue<Member>(entry.value(), path.Member(field.name));
                  }(),
                   true)) ||
                 ...);
        },
        description.fields);
  }
  return record;
}

template <class T>
void WriteValue(JsonWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writer.Int(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    writer.Uint(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    writer.Double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writer.Value(value);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    writer.Value(boost::json::value(value));
  } else if constexpr (std::is_same_v<T, JsonElement>) {
    if (value.value) {
      writer.Value(*value.value);
    } else {
      writer.Null();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      WriteValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (IsEntryList<T>::value) {
    writer.BeginObject();
    for (const auto& [key, element] : value) {
      WriteKey(writer, key);
      WriteValue(writer, element);
    }
    writer.EndObject();
  } else if constexpr (IsVector<T>::value) {
    writer.BeginArray();
    for (const auto& element : value) WriteValue(writer, element);
    writer.EndArray();
  } else if constexpr (JsonId<T>) {
    const auto& text = JsonIdFormat(value);
    if (text) {
      writer.String(*text);
    } else {
      writer.Null();
    }
  } else if constexpr (JsonCustomValue<T>) {
    JsonWriteValue(writer, value);
  } else if constexpr (JsonRecord<T>) {
    WriteRecord(writer, value);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type: declare its DescribeJson");
  }
}

template <class T>
T ReadInteger(const boost::json::value& json, const JsonPath& path) {
  if (json.is_int64()) {
    const std::int64_t v = json.get_int64();
    if (!std::in_range<T>(v)) ThrowJsonError("integer out of range", path);
    return static_cast<T>(v);
  }
  if (json.is_uint64()) {
    const std::uint64_t v = json.get_uint64();
    if (!std::in_range<T>(v)) ThrowJsonError("integer out of range", path);
    return static_cast<T>(v);
  }
  ThrowJsonError("expected an integer", path);
}

template <class T>
T ReadValue(const boost::json::value& json, const JsonPath& path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_bool()) ThrowJsonError("expected true or false", path);
    return json.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInteger<T>(json, path);
  } else if constexpr (std::is_same_v<T, double>) {
    if (json.is_int64()) return static_cast<double>(json.get_int64());
    if (json.is_uint64()) return static_cast<double>(json.get_uint64());
    if (!json.is_double()) ThrowJsonError("expected a number", path);
    if (!std::isfinite(json.get_double())) ThrowJsonError("expected a finite number", path);
    return json.get_double();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) ThrowJsonError("expected a string", path);
    return std::string(json.get_string().data(), json.get_string().size());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return json;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!json.is_object()) ThrowJsonError("expected an object", path);
    return json.get_object();
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    if (!json.is_array()) ThrowJsonError("expected an array", path);
    return json.get_array();
  } else if constexpr (std::is_same_v<T, JsonElement>) {
    return JsonElement{json};
  } else if constexpr (IsOptional<T>::value) {
    if (json.is_null()) return T{};
    return T(ReadValue<typename T::value_type>(json, path));
  } else if constexpr (IsEntryList<T>::value) {
    using Key = typename T::value_type::first_type;
    using Element = typename T::value_type::second_type;
    if (!json.is_object()) ThrowJsonError("expected an object", path);
    const auto& object = json.get_object();
    T entries;
    entries.reserve(object.size());
    std::size_t position = 0;
    for (const boost::json::key_value_pair& entry : object) {
      const std::string_view name(entry.key().data(), entry.key().size());
      const JsonPath entry_path = path.Entry(name, position++);
      if constexpr (std::is_same_v<Key, std::string>) {
        entries.emplace_back(std::string(name), ReadValue<Element>(entry.value(), entry_path));
      } else {
        static_assert(JsonId<Key>, "a map key must be a std::string or an id type");
        Key key = ParseId<Key>(name, entry_path);
        entries.emplace_back(std::move(key), ReadValue<Element>(entry.value(), entry_path));
      }
    }
    return entries;
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) ThrowJsonError("expected an array", path);
    const auto& array = json.get_array();
    T elements;
    elements.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      elements.push_back(ReadValue<typename T::value_type>(array[i], path.Index(i)));
    }
    return elements;
  } else if constexpr (JsonId<T>) {
    if (json.is_null()) throw JsonError("id must be a string");
    if (!json.is_string()) ThrowJsonError("expected a string", path);
    return ParseId<T>(std::string_view(json.get_string().data(), json.get_string().size()), path);
  } else if constexpr (JsonCustomValue<T>) {
    return JsonReadValue(JsonType<T>{}, json, path);
  } else if constexpr (JsonRecord<T>) {
    return ReadRecord<T>(json, path);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type: declare its DescribeJson");
  }
}

}  // namespace json_detail

// Writes a value of any member kind: a record as an object, an empty optional as null.
template <class T>
void WriteJson(JsonWriter& writer, const T& value) {
  json_detail::WriteValue(writer, value);
}

// The compact JSON text of a value.
template <class T>
std::string ToJson(const T& value) {
  std::string out;
  JsonWriter writer(out);
  json_detail::WriteValue(writer, value);
  return out;
}

// Reads a value of any member kind from a parsed document. For a record, JSON null is an error;
// read a std::optional<Record> where null means "no record". `path` names where the value sits,
// for hooks that read nested values.
template <class T>
T FromJson(const boost::json::value& json, const JsonPath& path = JsonPath()) {
  return json_detail::ReadValue<T>(json, path);
}

// Parses a text strictly (ParseJsonText) and reads it as T.
template <class T>
T ParseJson(std::string_view text) {
  return FromJson<T>(ParseJsonText(text));
}

}  // namespace corvan::core
