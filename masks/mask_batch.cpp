#include "masks/mask_batch.h"

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/fail.h"
#include "cli/messages.h"
#include "masks/batch_sizing.h"
#include "masks/ordered_window.h"
#include "masks/progress_line.h"
#include "masks/shortage.h"
#include "platform/system/signals.h"

namespace {

// What naming one image came to: done, or the message that ends the batch there.
struct Named {
  platform::Expected<platform::Done> outcome;
  bool shortage = false;  // see PreparedMask
};

// Names a finished mask, syncing it first unless that is done.
Named name_mask(PreparedMask prepared) {
  if (!prepared.mask) return {.outcome = prepared.mask.failure(), .shortage = prepared.shortage};
  if (!*prepared.mask) return {.outcome = platform::Done{}};
  const auto committed = (*prepared.mask)->commit();
  if (committed) return {.outcome = platform::Done{}};
  return {.outcome = platform::Failure{message::png(committed.error())},
          .shortage = tells_of_shortage(committed.error())};
}

// A finished mask flushed to the disk, or the failure of the flush in its place.
PreparedMask synced(PreparedMask prepared) {
  if (!prepared.mask || !*prepared.mask) return prepared;
  const auto flushed = (*prepared.mask)->sync();
  if (flushed) return prepared;
  return {.mask = platform::Failure{message::png(flushed.error())},
          .shortage = tells_of_shortage(flushed.error())};
}

void make_masks_inline(const std::vector<MaskJob>& jobs, MaskGenerator& generator) {
  ProgressLine progress(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Named named = name_mask(generator.prepare(jobs[i].source, jobs[i].destination));
    if (!named.outcome) {
      progress.erase();
      fail(named.outcome.error());
    }
    progress.update(i + 1);
  }
}

// Workers take the jobs in order, as long as they are within the window of the oldest
// job not yet named; the calling thread names the results one by one in job order.
// The wait for the disk goes where a thread would otherwise idle: with one worker, to the
// naming thread, so that the one CPU computes the next mask meanwhile; with several, to
// the workers, which one naming thread could not keep up with.
//
// A shortage (descriptors, disk space, memory) met by work done ahead may be the work's
// own doing: such a failure counts only once its image is at the head of the order and
// has been made again with nothing beside it, so that the outcome is that of one image
// after another.
class OrderedBatch {
 public:
  OrderedBatch(const std::vector<MaskJob>& jobs, std::size_t window, bool workers_sync)
      : jobs_(jobs), workers_sync_(workers_sync), window_(jobs.size(), window) {}
  ~OrderedBatch() { stop_workers(); }
  OrderedBatch(const OrderedBatch&) = delete;
  OrderedBatch& operator=(const OrderedBatch&) = delete;

  // The system's description when the workers cannot be started; then none runs.
  std::optional<std::string> start(std::vector<MaskGenerator>& generators) {
    generators_ = &generators;
    std::exception_ptr not_started;
    try {
      workers_.reserve(generators.size());
      // The workers keep the signals held for life, so that a signal sent to the process
      // reaches the naming thread, which holds it back while it names a mask.
      const platform::system::TerminationSignalsHeld held;
      for (MaskGenerator& generator : generators) {
        workers_.emplace_back([this, &generator] { work(generator); });
      }
    } catch (...) {
      // std::system_error, or std::bad_alloc for the thread's own state.
      not_started = std::current_exception();
    }
    if (!not_started) return std::nullopt;
    stop_workers();
    try {
      std::rethrow_exception(not_started);
    } catch (const std::system_error& error) {
      return error.code().message();
    } catch (...) {
      return std::system_category().message(ENOMEM);
    }
  }

  // Names every mask once the workers have started.
  void run() {
    // Each worker makes its own network and starts on images at once; nothing is named
    // before all are made, as when they were made before the batch.
    if (const auto failure = networks_failure(*generators_)) {
      stop_workers();
      fail(*failure);
    }
    ProgressLine progress(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      Named result =
          name_mask(window_.take(i, ProgressLine::kRefresh, [&] { progress.update(i); }));
      if (result.shortage) result = redo_alone(i);
      if (!result.outcome) {
        stop_workers();
        progress.erase();
        fail(result.outcome.error());
      }
      window_.named(i);
      progress.update(i + 1);
    }
    stop_workers();
  }

 private:
  // Also what is left unnamed in the window goes, so that nothing remains of it.
  void stop_workers() {
    window_.stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    window_.drop_all();
  }

  void work(MaskGenerator& generator) {
    if (!generator.make_network()) return;
    while (const std::optional<std::size_t> index = window_.claim()) {
      const MaskJob& job = jobs_[*index];
      window_.put(*index, workers_sync_ ? synced(generator.prepare(job.source, job.destination))
                                        : generator.prepare(job.source, job.destination));
    }
  }

  // Job `index`, at the head, made again on this thread once the workers have finished
  // what they hold and every result after it is dropped (its files closed, their space
  // freed); the workers then go on after it.
  Named redo_alone(std::size_t index) {
    window_.clear_after(index);
    // Every worker waits, so the first one's generator is free.
    Named result =
        name_mask(generators_->front().prepare(jobs_[index].source, jobs_[index].destination));
    window_.resume();
    return result;
  }

  const std::vector<MaskJob>& jobs_;
  const bool workers_sync_;
  std::vector<MaskGenerator>* generators_ = nullptr;
  OrderedWindow<PreparedMask> window_;
  std::vector<std::thread> workers_;
};

}  // namespace

void make_masks(const std::vector<MaskJob>& jobs, std::vector<MaskGenerator>& generators,
                bool room_for_a_thread) {
  if (jobs.size() <= 1 || (generators.size() == 1 && !room_for_a_thread)) {
    make_masks_inline(jobs, generators.front());
    return;
  }
  OrderedBatch batch(jobs, window_for(generators.size()), generators.size() > 1);
  if (const auto failure = batch.start(generators)) {
    // One worker only spares the wait for the disk; without it the batch runs here.
    if (generators.size() > 1) fail(message::vision(*failure));
    make_masks_inline(jobs, generators.front());
    return;
  }
  batch.run();
}
