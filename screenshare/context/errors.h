// The errors of the companion that carry more than a message: a coded error with a
// machine-readable code and a sentence for the user, and an error of a named domain with a
// numeric code (the companion's own domain, or a platform layer's). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace velbrook::context {

struct CompanionCodedError {
  std::string code;
  std::string detail;  // also the user-facing description
};

struct DomainError {
  std::string domain;
  int64_t code = 0;
  std::string message;  // the localized description
};

// The domain of every error of the companion's making that is not coded.
inline constexpr char kErrorDomain[] = "VelbrookVaduZidEruvizevu";
// The screen-capture layer's domain and its code for a refused capture.
inline constexpr char kScreenCaptureErrorDomain[] =
    "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
inline constexpr int64_t kScreenCaptureUserDeclined = -3801;

inline DomainError CompanionError(int64_t code, std::string message) {
  return DomainError{kErrorDomain, code, std::move(message)};
}

// What a companion operation may fail with.
using AnyError = std::variant<CompanionCodedError, DomainError, base::Error>;

// The user-facing description.
std::string Description(const AnyError& e);

}  // namespace velbrook::context
