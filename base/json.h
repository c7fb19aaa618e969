// JSON documents for control replies, status records and reports.
//
// Records keep their members in insertion order (Json is nlohmann::ordered_json), so a
// record's to_json fills members in declaration order; key-value maps go through
// SortedObject. WriteJson writes "<", ">" and "&" as \u003c, \u003e and \u0026 and
// replaces invalid UTF-8 with U+FFFD instead of throwing. Byte strings travel as
// padded Base64 (JsonBytes, BytesFromJson). Parsing and typed decoding return error
// values. Plain functions; safe for concurrent use on distinct documents.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {

using Json = nlohmann::ordered_json;

// indent < 0: compact; otherwise that many blanks per level, one member per line.
std::string WriteJson(const Json& value, int indent = -1);
std::string WriteJson(const nlohmann::json& value, int indent = -1);

// Bytes as a padded Base64 string value.
Json JsonBytes(std::string_view bytes);
// The bytes of a padded Base64 string value.
Result<std::string> BytesFromJson(const Json& value);

// Sets obj[key] only when value holds something.
template <typename T>
void SetOptional(Json& obj, const std::string& key, const std::optional<T>& value) {
  if (value.has_value()) obj[key] = *value;
}

// A map's members as an object in sorted key order, whatever the map's own order.
template <typename Map>
Json SortedObject(const Map& map) {
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> items;
  items.reserve(map.size());
  for (const auto& [k, v] : map) items.emplace_back(std::string(k), &v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json obj = Json::object();
  for (const auto& [k, v] : items) obj[k] = *v;
  return obj;
}

// Parses one JSON text; members keep their order.
Result<Json> ParseJson(std::string_view text);

namespace json_internal {
Error DecodeError(const std::exception& e);
}

// Converts a parsed value with the type's from_json; a type mismatch is an error value.
template <typename T>
Result<T> JsonAs(const Json& value) {
  try {
    return value.get<T>();
  } catch (const std::exception& e) {
    return json_internal::DecodeError(e);
  }
}

// ParseJson followed by JsonAs.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  VB_ASSIGN_OR_RETURN(Json value, ParseJson(text));
  return JsonAs<T>(value);
}

}  // namespace base
