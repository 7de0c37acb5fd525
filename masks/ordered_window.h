#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

// The window of an ordered batch: workers take the jobs in order, but no further than
// `window` jobs past the oldest one not yet named, and put their results down in any
// order; the naming thread takes them back in job order. Knows nothing of what a job
// makes, so that the order is tested without the network.
template <class Result>
class OrderedWindow {
 public:
  OrderedWindow(std::size_t jobs, std::size_t window) : jobs_(jobs), slots_(window) {}

  // A worker's next job, once the window has room for it; nothing once the batch stops.
  // A worker waits here after the last job too, since jobs dropped by clear_after() are
  // taken again. `idle(true)` is called, without the lock, before it waits with every job
  // taken, and `idle(false)` when it takes one again after that.
  template <class Idle>
  std::optional<std::size_t> claim(Idle idle) {
    std::unique_lock lock(mutex_);
    bool idled = false;
    while (!stopping_ && (paused_ || next_ >= jobs_ || next_ >= named_ + slots_.size())) {
      if (!idled && next_ >= jobs_) {
        idled = true;
        lock.unlock();
        idle(true);
        lock.lock();
        continue;
      }
      room_.wait(lock);
    }
    if (stopping_) return std::nullopt;
    ++busy_;
    const std::size_t job = next_++;
    if (idled) {
      lock.unlock();
      idle(false);
    }
    return job;
  }
  std::optional<std::size_t> claim() {
    return claim([](bool) {});
  }

  // The result of a job claimed by the caller.
  void put(std::size_t index, Result result) {
    {
      const std::lock_guard lock(mutex_);
      slots_[index % slots_.size()].emplace(std::move(result));
      --busy_;
    }
    ready_.notify_all();
  }

  // The result of job `index`, the oldest not yet named, once a worker has put it down;
  // `waiting` is called every `interval` until then, without the lock.
  template <class Waiting>
  Result take(std::size_t index, std::chrono::milliseconds interval, Waiting waiting) {
    std::unique_lock lock(mutex_);
    std::optional<Result>& slot = slots_[index % slots_.size()];
    while (!slot) {
      if (ready_.wait_for(lock, interval) == std::cv_status::timeout) {
        lock.unlock();
        waiting();
        lock.lock();
      }
    }
    Result result = std::move(*slot);
    slot.reset();
    return result;
  }

  // Job `index` is named: the window moves past it.
  void named(std::size_t index) {
    {
      const std::lock_guard lock(mutex_);
      named_ = index + 1;
    }
    room_.notify_all();
  }

  // Job `index`, at the head, is to be made again alone: once no worker holds a job, the
  // results after it are dropped and no worker takes one until resume(), which goes on
  // after it.
  void clear_after(std::size_t index) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    ready_.wait(lock, [this] { return busy_ == 0; });
    for (auto& slot : slots_) slot.reset();
    next_ = index + 1;
  }
  void resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
    }
    room_.notify_all();
  }

  // No worker takes another job; those waiting for one are woken.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
  }

  // What is left in the window goes; only once no worker can put a result down.
  void drop_all() {
    for (auto& slot : slots_) slot.reset();
  }

  std::size_t size() const { return slots_.size(); }

 private:
  const std::size_t jobs_;
  std::mutex mutex_;
  std::condition_variable room_;   // a worker may take the next job, or should stop
  std::condition_variable ready_;  // a result has come in, or a worker has put one down
  std::size_t next_ = 0;           // the next job no worker has taken
  std::size_t named_ = 0;          // jobs before this one are named, their results gone
  std::size_t busy_ = 0;           // workers holding a job
  bool paused_ = false;            // no worker takes a job: one is made alone
  bool stopping_ = false;
  std::vector<std::optional<Result>> slots_;  // job i's result at i % window
};
