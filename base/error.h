// Errors as values.
//
// An Error is a cheap, immutable, shareable handle; the default one is "no error".
// Errors chain: Wrap keeps the cause, so Is() can find a fixed error anywhere in the
// chain. Fixed errors are compared by identity, never by text. Safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message, causes included ("context: cause"). Empty for no error.
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // Identity: the same New() call, not the same text.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Error WrapMessage(Error cause, std::string message);

  std::shared_ptr<const Impl> impl_;
};

// True when target is err or any error in err's cause chain.
bool Is(const Error& err, const Error& target);

// A new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// An error with the given full message that keeps cause attached (the %w verb).
Error WrapMessage(Error cause, std::string message);

// "context: cause", keeping cause attached. Wrapping no error gives no error.
Error Wrap(Error cause, std::string_view context);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// The message of an errno value, as strerror gives it.
std::string ErrnoText(int err);
// "context: <strerror(errno)>".
Error ErrnoError(std::string_view context, int err);

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.message() : "<nil>");
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.message() : "<nil>", ctx);
  }
};
