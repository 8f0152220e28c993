// Any text as the "params" object of a line task or a phase start, resolved against every kind:
// resolution never throws; a valid resolution holds exactly the kind's parameters in its order
// and writes as JSON (a number beyond the range of a double is refused, never passed on); an
// invalid one holds no values and names each name at most once, every supplied name that is no
// parameter of the kind among them.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "corvan/core/errors.h"
#include "corvan/core/json.h"
#include "corvan/core/json_record.h"
#include "fuzz_check.h"
#include "tessal/protocol/kinds.h"
#include "tessal/protocol/params.h"

using tessal::protocol::Kinds;
using tessal::protocol::KindSpec;
using tessal::protocol::ParamResolution;

namespace {

bool IsParam(const KindSpec& kind, std::string_view name) {
  for (const auto& param : kind.params) {
    if (param.name == name) return true;
  }
  return false;
}

void Check(const KindSpec& kind, const boost::json::object& supplied) {
  const ParamResolution resolution = ParamResolution::Resolve(kind.params, &supplied);
  if (resolution.IsValid()) {
    FUZZ_CHECK(resolution.Values().has_value());
    const boost::json::object& values = resolution.Values()->Values();
    FUZZ_CHECK(values.size() == kind.params.size());
    std::size_t i = 0;
    for (const auto& member : values) FUZZ_CHECK(member.key() == kind.params[i++].name);
    (void)corvan::core::ToJson(boost::json::value(values));  // throws if a value cannot be written
    return;
  }
  FUZZ_CHECK(!resolution.Values().has_value());
  std::set<std::string> named;
  for (const auto& [name, text] : resolution.Errors()) {
    FUZZ_CHECK(named.insert(name).second);
    FUZZ_CHECK(!text.empty());
  }
  for (const auto& member : supplied) {
    if (!IsParam(kind, member.key())) {
      const std::string* error = resolution.ErrorFor(member.key());
      FUZZ_CHECK(error != nullptr && *error == "is not a parameter of this kind");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value json;
  try {
    json = corvan::core::ParseJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const corvan::core::JsonError&) {
    return 0;
  }
  if (!json.is_object()) return 0;
  for (const KindSpec* kind : Kinds::All) Check(*kind, json.get_object());
  return 0;
}
