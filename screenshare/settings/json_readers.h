// Strict readers of JSON records for from_json functions: a missing key or a value of
// another type throws, which base::JsonAs turns into an error value. Plain functions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace velbrook::settings::json {

// Strict readers: a missing key or a value of another type refuses the document.
inline const base::Json& Member(const base::Json& j, const char* key) {
  if (!j.is_object()) throw std::runtime_error("not an object");
  auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("missing key ") + key);
  return *it;
}

inline std::string String(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  if (!v.is_string()) throw std::runtime_error(std::string(key) + " is not a string");
  return v.get<std::string>();
}

inline bool Bool(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  if (!v.is_boolean()) throw std::runtime_error(std::string(key) + " is not a Boolean");
  return v.get<bool>();
}

// An optional member: absent or null is none.
template <typename F>
auto Optional(const base::Json& j, const char* key, F read)
    -> std::optional<decltype(read(j, key))> {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return read(j, key);
}

// The {"stringValue": "..."} form of SIDs and identities.
inline std::string Wrapped(const base::Json& j, const char* key) {
  return String(Member(j, key), "stringValue");
}

}  // namespace velbrook::settings::json
