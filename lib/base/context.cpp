// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorval {

struct Context::AfterHandle::Entry {
  std::mutex mu;
  std::function<void()> fn;
  bool started = false;
  bool stopped = false;
};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::atomic<bool> ended{false};  // err is set
  int fd = -1;                     // eventfd for Fd(), written once err is set
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<AfterHandle::Entry>> afters;
  bool never_ends = false;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  bool End(const Error& why);
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(state));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();  // process-lifetime service thread
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      if (state) {
        lock.unlock();
        state->End(Error::DeadlineExceeded());
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool thread_started_ = false;
};

// One thread runs the after-end actions, in the order their contexts ended: an action never
// runs on the thread that ended the context (which may hold locks the action takes), and no
// thread is started per action.
class AfterRunner {
 public:
  static AfterRunner& Get() {
    static AfterRunner* runner = new AfterRunner();  // lives for the process
    return *runner;
  }

  void Add(std::shared_ptr<Context::AfterHandle::Entry> entry) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(entry));
    }
    cv_.notify_one();
  }

 private:
  // Made on the first action, so its thread starts only in a process that needs it.
  AfterRunner() { std::thread([this] { Loop(); }).detach(); }  // process-lifetime service thread

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Run(*entry);
      lock.lock();
    }
  }

  // Withdrawn meanwhile (Stop), the action is dropped here.
  static void Run(Context::AfterHandle::Entry& entry) {
    std::function<void()> fn;
    {
      std::lock_guard lock(entry.mu);
      if (entry.stopped || entry.started) return;
      entry.started = true;
      fn = std::move(entry.fn);
    }
    fn();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Context::AfterHandle::Entry>> queue_;
};

void RunAfter(const std::shared_ptr<Context::AfterHandle::Entry>& entry) { AfterRunner::Get().Add(entry); }

}  // namespace

bool Context::State::End(const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::vector<std::shared_ptr<AfterHandle::Entry>> todo;
  {
    std::lock_guard lock(mu);
    if (err || never_ends) return false;
    err = why;
    ended.store(true, std::memory_order_release);
    if (fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    kids.swap(children);
    todo.swap(afters);
  }
  cv.notify_all();
  for (auto& k : kids) {
    if (auto s = k.lock()) s->End(why);
  }
  for (auto& a : todo) RunAfter(a);
  return true;
}

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      parent_err = parent.state_->err;
    } else if (!parent.state_->never_ends) {
      parent.state_->children.push_back(child);
    }
  }
  if (parent_err) child->End(*parent_err);
  return Context(child);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
    c.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.state_->End(Error::DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, c.state_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Cancel() const { return state_->End(Error::Canceled()); }

bool Context::Done() const { return state_->ended.load(std::memory_order_acquire); }

int Context::Fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->never_ends) return -1;
  if (state_->fd < 0) {
    state_->fd = ::eventfd(state_->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->fd;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Error Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
  return *state_->err;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

Context::AfterHandle Context::AfterFunc(std::function<void()> fn) const {
  AfterHandle h;
  h.entry_ = std::make_shared<AfterHandle::Entry>();
  h.entry_->fn = std::move(fn);
  bool ended;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->err.has_value();
    if (!ended && !state_->never_ends) state_->afters.push_back(h.entry_);
  }
  if (ended) RunAfter(h.entry_);
  return h;
}

bool Context::AfterHandle::Stop() {
  if (!entry_) return false;
  std::lock_guard lock(entry_->mu);
  if (entry_->started || entry_->stopped) return false;
  entry_->stopped = true;
  entry_->fn = nullptr;
  return true;
}

}  // namespace quorval
