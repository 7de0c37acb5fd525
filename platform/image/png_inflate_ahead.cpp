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

PngInflateAhead::~PngInflateAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool PngInflateAhead::start() {
  // The thread never takes a termination signal, like the worker that starts it.
  const system::TerminationSignalsHeld held(system::TerminationSignalsHeld::ExceptFaults{});
  adler_ = inflater_.adler();
  inflater_.keep_adler(false);
  try {
    thread_ = std::thread([this] { inflate_all(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!thread_.joinable()) inflater_.keep_adler(true);
  return thread_.joinable();
}

// The last batch may be shorter: 250 bytes in batches of 100 give 100, 100 and 50.
std::size_t PngInflateAhead::batch_size(std::size_t index) const {
  return std::min(batch_bytes_, total_bytes_ - index * batch_bytes_);
}

void PngInflateAhead::inflate_all() {
  std::unique_lock lock(mutex_);
  for (std::size_t index = 0; index < batches_; ++index) {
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
    // The caller, waiting, is woken only once the batches it waits for are all in: each
    // wake-up costs both threads several microseconds.
    const bool wake = waiting_ && inflated_ >= wake_at_;
    lock.unlock();
    if (wake) ready_.notify_one();
    lock.lock();
  }
  lock.unlock();
  const std::optional<std::uint32_t> stored_adler = inflater_.finish_stream(exif_room_);
  lock.lock();
  stored_adler_ = stored_adler;
  finished_ = true;
  lock.unlock();
  ready_.notify_one();
}

const std::uint8_t* PngInflateAhead::next() {
  const std::size_t index = taken_;
  std::unique_lock lock(mutex_);
  done_ = index;
  lock.unlock();
  room_.notify_one();
  lock.lock();
  // Behind the inflate, as the caller mostly is, it sleeps until a few batches are in.
  if (!failed_ && inflated_ <= index) {
    wake_at_ = std::min(batches_, index + kWakeAfter);
    waiting_ = true;
    ready_.wait(lock, [&] { return failed_ || inflated_ >= wake_at_; });
    waiting_ = false;
  }
  if (inflated_ <= index) return nullptr;
  lock.unlock();
  taken_ = index + 1;
  const std::uint8_t* const batch = slots_.data() + (index % kSlots) * batch_bytes_;
  adler_ = png_adler32(adler_, batch, batch_size(index));
  return batch;
}

bool PngInflateAhead::finish() {
  std::unique_lock lock(mutex_);
  done_ = taken_;
  ready_.wait(lock, [&] { return failed_ || finished_; });
  return finished_ && stored_adler_ == adler_;
}

}  // namespace platform::image
