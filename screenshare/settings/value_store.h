// ValueStore<T>: a record kept as one JSON document in an item of the secret store,
// loaded when the store is made and written back one second after the last change.
//
// A change that leaves the record equal schedules nothing; a burst of changes less than a
// second apart gives one write of the record held when the second has passed. A failed
// write is printed and retried with the next change. The pending write is also made by
// the main loop's exit hooks (an orderly end within the second would lose it otherwise);
// destroying the store drops it. Main loop thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/mainloop.h"
#include "screenshare/keystore/keystore.h"

namespace velbrook::settings {

template <typename T>
class ValueStore {
 public:
  using Print = std::function<void(std::string_view)>;

  ValueStore(base::MainLoop& loop, keystore::ItemStore& store, std::string key, T def,
             Print print = base::PrintLine)
      : loop_(loop),
        store_(store),
        key_(std::move(key)),
        value_(std::move(def)),
        print_(std::move(print)),
        alive_(std::make_shared<ValueStore*>(this)) {
    // Unreadable, missing and undecodable items all leave the default, silently.
    auto data = store_.Read(key_);
    if (data.ok() && data->has_value()) {
      auto decoded = base::DecodeJson<T>(**data);
      if (decoded.ok()) value_ = std::move(decoded).value();
    }
    loop_.AddExitHook([weak = std::weak_ptr<ValueStore*>(alive_)] {
      if (auto self = weak.lock()) (*self)->Flush();
    });
  }
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;
  ~ValueStore() { CancelPending(); }

  const T& value() const { return value_; }
  void setValue(T v) {
    bool changed = !(v == value_);
    value_ = std::move(v);
    if (changed) lazySync();
  }

  // Replaces any pending write by one a second from now.
  void lazySync() {
    CancelPending();
    sync_task_ = loop_.PostAfter(std::chrono::seconds(1), [this] {
      sync_task_.reset();
      sync();
    });
  }

  // Writes the current record now.
  void sync() {
    std::string doc;
    base::Error err;
    try {
      doc = base::WriteJson(base::Json(value_));
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    if (!err) err = store_.Write(key_, doc);
    if (err) print_("Failed to write in Keychain, error: " + err.message());
  }

  // Makes a pending write now; nothing when none is pending.
  void Flush() {
    if (!sync_task_) return;
    CancelPending();
    sync();
  }

  bool pending() const { return sync_task_.has_value(); }
  const std::string& message() const { return message_; }

 private:
  void CancelPending() {
    if (sync_task_) sync_task_->Cancel();
    sync_task_.reset();
  }

  base::MainLoop& loop_;
  keystore::ItemStore& store_;
  const std::string key_;
  std::string message_;
  std::optional<base::MainLoop::Handle> sync_task_;
  T value_;
  Print print_;
  // The exit hook reaches the store through this while it exists.
  std::shared_ptr<ValueStore*> alive_;
};

}  // namespace velbrook::settings
