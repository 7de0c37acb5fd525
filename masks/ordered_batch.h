#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "masks/ordered_window.h"
#include "platform/expected.h"
#include "platform/system/signals.h"

// What naming one job's result came to: done, or the message that ends the batch there;
// a shortage (descriptors, disk space, memory) counts only when it comes again alone.
struct Named {
  platform::Expected<platform::Done> outcome;
  bool shortage = false;
};

// Workers take the jobs in order, as long as they are within the window of the oldest
// job not yet named; the calling thread names the results one by one in job order.
//
// A shortage met by work done ahead may be the work's own doing: such a failure counts
// only once its job is at the head of the order and has been made again with nothing
// beside it, so that the outcome is that of one job after another.
//
// A Worker has `bool begin()`, run first on its thread (false: it makes nothing), and
// `Result make(std::size_t job, bool alone)`, which makes a job's result on its thread, or
// with `alone` on the naming thread while every worker waits; and `bool finishes()` and
// `Result finish(Result)`: the end of a result that waits rather than computes (a flush to
// the disk), run where finishes() is true on a thread of its own beside the worker's, in
// the order made, so that the worker goes on meanwhile; finish must not touch what make
// uses; and `void end()`, run on its thread once it is left without a job (where begin()
// was true), while others may still work. A result made alone is not finished. A Worker
// may have `void idle(bool)`, told when it waits with every job taken (true) and when it
// takes one again after that (false): its CPU has nothing to do meanwhile. Knowing nothing
// of masks, it is tested with workers that only pretend.
template <class Worker>
class OrderedBatch {
 public:
  using Result = decltype(std::declval<Worker&>().make(std::size_t{}, false));

  OrderedBatch(std::size_t jobs, std::size_t window) : jobs_(jobs), window_(jobs, window) {}
  ~OrderedBatch() { stop_workers(); }
  OrderedBatch(const OrderedBatch&) = delete;
  OrderedBatch& operator=(const OrderedBatch&) = delete;

  // One thread per worker (which must outlive the batch), as many as can be made: how
  // many run, those of the first workers. Where a thread cannot be made (a limit of
  // threads, or no memory for its state) the workers after it do not run, and those that
  // run take all the jobs; where none can be made, none runs.
  std::size_t start(std::vector<Worker>& workers) {
    workers_ = &workers;
    try {
      threads_.reserve(workers.size());
      finishers_.resize(workers.size());
      // The workers keep the signals held for life, so that a signal sent to the process
      // reaches the naming thread, which holds it back while it names a result; their
      // finishing threads, made by them, inherit that. A fault's signals are let through,
      // so that a crash there still cleans up and is reported.
      const platform::system::TerminationSignalsHeld held(
          platform::system::TerminationSignalsHeld::ExceptFaults{});
      for (std::size_t i = 0; i < workers.size(); ++i) {
        threads_.emplace_back(
            [this, &worker = workers[i], &finisher = finishers_[i]] { work(worker, finisher); });
      }
    } catch (...) {
      // std::system_error, or std::bad_alloc for the thread's own state.
    }
    return threads_.size();
  }

  // Names every result in job order with `name(Result) -> Named`, telling `progress` of
  // each one named and of the wait (`update(done)`). The message of the first failure in
  // job order, once the workers have stopped and what they made ahead is dropped; nothing
  // when every job was named.
  template <class Name, class Progress>
  std::optional<std::string> run(Name name, Progress& progress) {
    for (std::size_t i = 0; i < jobs_; ++i) {
      Named result = name(window_.take(i, Progress::kRefresh, [&] { progress.update(i); }));
      if (result.shortage) result = redo_alone(i, name);
      if (!result.outcome) {
        stop_workers();
        return result.outcome.error();
      }
      window_.named(i);
      progress.update(i + 1);
    }
    stop_workers();
    return std::nullopt;
  }

  // Stops the workers; also what is left unnamed in the window goes, so that nothing
  // remains of it.
  void stop_workers() {
    window_.stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    for (const std::unique_ptr<Finisher>& finisher : finishers_) {
      if (!finisher) continue;
      {
        const std::lock_guard lock(finisher->mutex);
        finisher->closing = true;
      }
      finisher->wake.notify_one();
      finisher->thread.join();
    }
    finishers_.clear();
    window_.drop_all();
  }

 private:
  // The results one worker has made and its finishing thread has yet to finish.
  struct Finisher {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::size_t, Result>> made;
    bool closing = false;  // the batch stops: what is left is put down unfinished, to go
    std::thread thread;
  };

  // The worker's finishing thread, made on the worker's thread into its own slot, or none:
  // where it finishes nothing, or where the thread cannot be made, and then it finishes
  // its results itself.
  Finisher* start_finisher(Worker& worker, std::unique_ptr<Finisher>& slot) {
    if (!worker.finishes()) return nullptr;
    try {
      auto finisher = std::make_unique<Finisher>();
      Finisher& own = *finisher;
      own.thread = std::thread([this, &worker, &own] { finish(worker, own); });
      slot = std::move(finisher);
      return &own;
    } catch (...) {
      return nullptr;
    }
  }

  void work(Worker& worker, std::unique_ptr<Finisher>& slot) {
    if (!worker.begin()) return;
    Finisher* const finisher = start_finisher(worker, slot);
    const auto idle = [&worker](bool idle) {
      if constexpr (requires { worker.idle(idle); }) worker.idle(idle);
    };
    while (const std::optional<std::size_t> index = window_.claim(idle)) {
      Result result = worker.make(*index, false);
      if (finisher != nullptr && hand_over(*finisher, *index, result)) continue;
      window_.put(*index, worker.finishes() ? worker.finish(std::move(result)) : std::move(result));
    }
    worker.end();
  }

  // Gives a result to the finishing thread; false, the result untouched, where the memory
  // for it cannot be had, and the worker finishes it itself.
  static bool hand_over(Finisher& finisher, std::size_t index, Result& result) {
    try {
      const std::lock_guard lock(finisher.mutex);
      finisher.made.emplace_back(index, std::move(result));
    } catch (const std::bad_alloc&) {
      return false;
    }
    finisher.wake.notify_one();
    return true;
  }

  void finish(Worker& worker, Finisher& finisher) {
    std::unique_lock lock(finisher.mutex);
    for (;;) {
      finisher.wake.wait(lock, [&] { return finisher.closing || !finisher.made.empty(); });
      if (finisher.made.empty()) return;
      auto [index, result] = std::move(finisher.made.front());
      finisher.made.pop_front();
      const bool closing = finisher.closing;
      lock.unlock();
      window_.put(index, closing ? std::move(result) : worker.finish(std::move(result)));
      lock.lock();
    }
  }

  // Job `index`, at the head, made again on this thread once the workers have finished
  // what they hold and every result after it is dropped (its files closed, their space
  // freed); the workers then go on after it.
  template <class Name>
  Named redo_alone(std::size_t index, Name& name) {
    window_.clear_after(index);
    // Every worker waits, so the first one is free.
    Named result = name(workers_->front().make(index, true));
    window_.resume();
    return result;
  }

  const std::size_t jobs_;
  std::vector<Worker>* workers_ = nullptr;
  OrderedWindow<Result> window_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Finisher>> finishers_;  // worker i's at i, or none
};
