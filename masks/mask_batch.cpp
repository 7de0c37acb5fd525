#include "masks/mask_batch.h"

#include <optional>

#include "cli/fail.h"
#include "cli/messages.h"
#include "masks/batch_sizing.h"
#include "masks/ordered_batch.h"
#include "masks/progress_line.h"
#include "masks/shortage.h"
#include "platform/system/headroom.h"

namespace {

// Names a finished mask, syncing it first unless that is done.
Named name_mask(PreparedMask prepared) {
  if (!prepared.mask) return {.outcome = prepared.mask.failure(), .shortage = prepared.shortage};
  if (!*prepared.mask) return {.outcome = platform::Done{}};
  const auto committed = (*prepared.mask)->commit();
  if (committed) return {.outcome = platform::Done{}};
  return {.outcome = platform::Failure{message::png((*prepared.mask)->name(), committed.error())},
          .shortage = tells_of_shortage(committed.error())};
}

// A finished mask flushed to the disk, or the failure of the flush in its place.
PreparedMask synced(PreparedMask prepared) {
  if (!prepared.mask || !*prepared.mask) return prepared;
  const auto flushed = (*prepared.mask)->sync();
  if (flushed) return prepared;
  return {.mask = platform::Failure{message::png((*prepared.mask)->name(), flushed.error())},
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

// A generator as a worker of the batch. With several workers each flushes its own masks
// to the disk, which one naming thread could not keep up with, on a thread beside it, so
// that its CPU computes the next mask while the disk is waited on; with one, the naming
// thread does it in commit(), for the same reason.
struct MaskWorker {
  MaskGenerator* generator;
  const std::vector<MaskJob>* jobs;
  bool syncs;

  bool begin() { return generator->make_network(); }
  // What the worker's images took is free once it has no image left.
  static void end() { platform::system::return_free_memory(); }
  PreparedMask make(std::size_t job, bool /*alone*/) {
    return generator->prepare((*jobs)[job].source, (*jobs)[job].destination);
  }
  void idle(bool idle) { generator->idle(idle); }
  bool finishes() const { return syncs; }
  static PreparedMask finish(PreparedMask prepared) { return synced(std::move(prepared)); }
};

}  // namespace

void make_masks(const std::vector<MaskJob>& jobs, std::vector<MaskGenerator>& generators,
                bool room_for_a_thread) {
  if (jobs.size() <= 1 || (generators.size() == 1 && !room_for_a_thread)) {
    make_masks_inline(jobs, generators.front());
    return;
  }
  std::vector<MaskWorker> workers;
  workers.reserve(generators.size());
  for (MaskGenerator& generator : generators) {
    workers.push_back({&generator, &jobs, generators.size() > 1});
  }
  OrderedBatch<MaskWorker> batch(jobs.size(), window_for(generators.size()));
  // Where a limit of threads lets fewer workers start than were sized, those that run take
  // every job, and where not one can, the main thread does it all: the masks are the same.
  const std::size_t started = batch.start(workers);
  if (started == 0) {
    make_masks_inline(jobs, generators.front());
    return;
  }
  // Each worker makes its own network and starts on images at once, and the naming starts
  // with the first mask made, not with the last network: a worker whose network cannot be
  // made leaves its jobs to the others (see make_network()).
  ProgressLine progress(jobs.size());
  if (const auto failure = batch.run(name_mask, progress)) {
    progress.erase();
    fail(*failure);
  }
}
