#include "base/error.h"

#include <cstring>

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return !err && !target;
}

Error WrapMessage(Error cause, std::string message) {
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(message), cause.impl_}));
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return WrapMessage(std::move(cause), std::move(msg));
}

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error ErrnoError(std::string_view context, int err) {
  return Error::New(fmt::format("{}: {}", context, ErrnoText(err)));
}

}  // namespace base
