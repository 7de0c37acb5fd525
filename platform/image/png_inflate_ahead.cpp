/*
 * Inflates a PNG's image data on a second thread, which fills a ring of kSlots batches while the
 * caller works on earlier ones. The caller runs start(), then next() once per batch, then
 * finish(). The counters and flags they share are guarded by mutex_; the slots are used outside
 * it, kept apart by the counters.
 */
#include "platform/image/png_inflate_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "platform/system/signals.h"

namespace platform::image {

PngInflateAhead::PngInflateAhead(PngIdatInflater& inflater, std::size_t total_bytes,
                                 std::size_t batch_bytes, std::size_t exif_room)
    : inflater_(inflater),
      total_bytes_(total_bytes),
      batch_bytes_(batch_bytes),
      batches_((total_bytes + batch_bytes - 1) / batch_bytes),
      exif_room_(exif_room),
      slots_(kSlots * batch_bytes) {}

// A batch being inflated is completed first, so the inflater must outlive this object.
PngInflateAhead::~PngInflateAhead() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_one();
  thread_.join();
}

bool PngInflateAhead::start() {
  // The thread never takes a termination signal, like the worker that starts it.
  const system::TerminationSignalsHeld held;
  try {
    thread_ = std::thread([this] { inflate_all(); });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The last batch may be shorter: 250 bytes in batches of 100 give 100, 100 and 50.
std::size_t PngInflateAhead::batch_size(std::size_t index) const {
  return std::min(batch_bytes_, total_bytes_ - index * batch_bytes_);
}

void PngInflateAhead::inflate_all() {
  std::unique_lock lock(mutex_);
  for (std::size_t index = 0; index < batches_; ++index) {
    // Holds the thread back until the slot's previous batch, kSlots earlier, is done with.
    room_.wait(lock, [&] { return stopping_ || index < done_ + kSlots; });
    if (stopping_) return;
    lock.unlock();
    std::uint8_t* const slot = slots_.data() + (index % kSlots) * batch_bytes_;
    const bool inflated = inflater_.inflate(slot, batch_size(index));
    lock.lock();
    // Notified with the lock released: a waiter woken while it is held only blocks on it.
    if (!inflated) {
      failed_ = true;
      lock.unlock();
      ready_.notify_one();
      return;
    }
    inflated_ = index + 1;
    lock.unlock();
    ready_.notify_one();
    lock.lock();
  }
  lock.unlock();
  const bool ends_well = inflater_.finish(exif_room_);
  lock.lock();
  ends_well_ = ends_well;
  finished_ = true;
  lock.unlock();
  ready_.notify_one();
}

// Asking for a batch gives up the one before, whose pointer may then be overwritten.
const std::uint8_t* PngInflateAhead::next() {
  const std::size_t index = taken_;
  std::unique_lock lock(mutex_);
  done_ = index;
  lock.unlock();
  room_.notify_one();
  lock.lock();
  ready_.wait(lock, [&] { return failed_ || inflated_ > index; });
  // Batches inflated before a failure are still handed out.
  if (inflated_ <= index) return nullptr;
  taken_ = index + 1;
  return slots_.data() + (index % kSlots) * batch_bytes_;
}

bool PngInflateAhead::finish() {
  std::unique_lock lock(mutex_);
  done_ = taken_;
  ready_.wait(lock, [&] { return failed_ || finished_; });
  return finished_ && ends_well_;
}

}  // namespace platform::image
