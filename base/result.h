// Result<T>: a value or an Error, returned instead of thrown.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base

// Evaluates an expression yielding Error and returns it from the caller when set.
#define VB_RETURN_IF_ERROR(expr)              \
  do {                                        \
    if (::base::Error vb_err_ = (expr)) {     \
      return vb_err_;                         \
    }                                         \
  } while (0)

#define VB_CONCAT_INNER(a, b) a##b
#define VB_CONCAT(a, b) VB_CONCAT_INNER(a, b)
// VB_ASSIGN_OR_RETURN(auto x, Compute()): binds the value or returns the error.
#define VB_ASSIGN_OR_RETURN(decl, expr) \
  VB_ASSIGN_OR_RETURN_IMPL(VB_CONCAT(vb_res_, __LINE__), decl, expr)
#define VB_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  decl = std::move(tmp).value()
