#include "base/task.h"

namespace base {

const Error kTaskCancelled = Error::New("task cancelled");

void TaskHandle::Cancel() {
  if (!root_) return;
  root_->cancelled.store(true);
  std::vector<std::function<void()>> contexts;
  {
    std::lock_guard lock(root_->cancel_mu);
    contexts.swap(root_->cancel_contexts);
  }
  for (auto& end : contexts) end();
  root_->loop->Post([root = root_] {
    if (auto cut = std::exchange(root->on_cancel, nullptr)) cut();
  });
}

Context detail::CancelContextAwaiter::await_resume() const {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lock(root_->cancel_mu);
    if (!root_->cancelled.load()) {
      root_->cancel_contexts.push_back(cancel);
      return ctx;
    }
  }
  cancel();
  return ctx;
}

detail::OneShotAwaiter<void> TaskHandle::Join() const {
  auto wait = [root = root_](Done<void> done) {
    if (!root || root->done.load()) {
      done();
    } else {
      root->joiners.push_back(std::move(done));
    }
  };
  return Completion<void>(wait);
}

namespace {

// Destroys a frame that never started, for a start dropped by a loop being destroyed.
struct Unstarted {
  std::coroutine_handle<> frame;
  Unstarted(const Unstarted&) = delete;
  Unstarted& operator=(const Unstarted&) = delete;
  explicit Unstarted(std::coroutine_handle<> h) : frame(h) {}
  ~Unstarted() {
    if (frame) frame.destroy();
  }
};

TaskHandle Start(MainLoop& loop, std::shared_ptr<detail::TaskRoot> root, Task<void> task) {
  auto h = detail::TaskAccess::Release(task);
  root->loop = &loop;
  h.promise().root = root;
  h.promise().spawned = true;
  auto frame = std::make_shared<Unstarted>(h);
  loop.Post([&loop, root, frame] {
    std::coroutine_handle<> h = std::exchange(frame->frame, {});
    if (root->gone()) {
      h.destroy();
      root->done.store(true);
      for (auto& wake : std::exchange(root->joiners, {})) wake();
      return;
    }
    detail::TaskAccess::Own(loop, h.address(), [h] { h.destroy(); });
    h.resume();
  });
  return detail::TaskAccess::MakeHandle<TaskHandle>(std::move(root));
}

}  // namespace

TaskHandle Spawn(MainLoop& loop, Task<void> task) {
  return Start(loop, std::make_shared<detail::TaskRoot>(), std::move(task));
}

TaskHandle Spawn(MainLoop& loop, std::weak_ptr<const void> guard, Task<void> task) {
  auto root = std::make_shared<detail::TaskRoot>();
  root->guarded = true;
  root->guard = std::move(guard);
  return Start(loop, std::move(root), std::move(task));
}

}  // namespace base
