// Strict readers of JSON records for from_json functions: a missing key or a value of
// another type throws, which base::JsonAs turns into an error value. Plain functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A number with no fraction, as a 64-bit integer.
inline int64_t Integer(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  throw std::runtime_error(std::string(key) + " is not an integer");
}

// A list of texts.
inline std::vector<std::string> Strings(const base::Json& j, const char* key) {
  const base::Json& v = Member(j, key);
  if (!v.is_array()) throw std::runtime_error(std::string(key) + " is not a list");
  std::vector<std::string> out;
  for (const base::Json& item : v) {
    if (!item.is_string()) throw std::runtime_error(std::string(key) + " holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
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
