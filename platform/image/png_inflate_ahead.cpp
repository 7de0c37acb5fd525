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
      slots_(kSlots * batch_bytes) {
  // Every piece in hand, queued or being checked, comes back here.
  spare_pieces_.reserve(kQueuedPieces + 2);
}

PngInflateAhead::~PngInflateAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_one();
  checked_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (check_thread_.joinable()) check_thread_.join();
}

unsigned PngInflateAhead::start(unsigned cpus) {
  // The threads never take a termination signal, like the worker that starts them.
  const system::TerminationSignalsHeld held;
  inflater_.keep_adler(false);
  inflater_.hand_code_check_to(
      [this](const std::uint8_t* bytes, std::size_t size) { return queue_piece(bytes, size); });
  try {
    thread_ = std::thread([this] { inflate_all(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!thread_.joinable()) {
    inflater_.keep_adler(true);
    inflater_.hand_code_check_to(nullptr);
    return 0;
  }
  if (cpus < 2) return 1;
  try {
    check_thread_ = std::thread([this] { check_all(); });
  } catch (const std::system_error&) {
    return 1;  // the others check the pieces
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 2;
}

bool PngInflateAhead::queue_piece(const std::uint8_t* bytes, std::size_t size) {
  std::unique_lock lock(mutex_);
  // The queue full: the inflate checks the oldest pieces itself rather than hold more.
  while (!stopping_ && !check_refused_ && pieces_.size() >= kQueuedPieces) {
    if (checking_) {
      checked_.wait(lock);
    } else {
      check_one(lock);
    }
  }
  if (stopping_ || check_refused_) return false;
  std::vector<std::uint8_t> piece;
  if (!spare_pieces_.empty()) {
    piece = std::move(spare_pieces_.back());
    spare_pieces_.pop_back();
  }
  try {
    piece.assign(bytes, bytes + size);
    pieces_.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
    // Without room to queue it, the piece is checked here, after those before it.
    check_queued(lock);
    checking_ = true;
    lock.unlock();
    bool taken = false;
    try {
      taken = inflater_.code_check().feed(bytes, size);
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    checking_ = false;
    check_refused_ = check_refused_ || !taken;
  }
  const bool refused = check_refused_;
  lock.unlock();
  checked_.notify_all();
  return !refused;
}

void PngInflateAhead::check_one(std::unique_lock<std::mutex>& lock) {
  std::vector<std::uint8_t> piece = std::move(pieces_.front());
  pieces_.pop_front();
  checking_ = true;
  lock.unlock();
  bool taken = false;
  try {
    taken = inflater_.code_check().feed(piece.data(), piece.size());
  } catch (const std::bad_alloc&) {
    // Left to libspng, which may still find room.
  }
  lock.lock();
  checking_ = false;
  check_refused_ = check_refused_ || !taken;
  spare_pieces_.push_back(std::move(piece));
  // Whoever waits for the check to be free (never the caller waiting for a batch).
  checked_.notify_all();
}

void PngInflateAhead::check_queued(std::unique_lock<std::mutex>& lock) {
  while (!pieces_.empty() || checking_) {
    if (checking_) {
      checked_.wait(lock);
    } else {
      check_one(lock);
    }
  }
}

void PngInflateAhead::check_all() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!pieces_.empty() && !checking_) {
      check_one(lock);
    } else if (stopping_ || failed_ || finished_) {
      return;  // what is left, the caller checks
    } else {
      checked_.wait(lock);
    }
  }
}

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
      checked_.notify_all();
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
  checked_.notify_all();
}

const std::uint8_t* PngInflateAhead::next() {
  const std::size_t index = taken_;
  std::unique_lock lock(mutex_);
  done_ = index;
  lock.unlock();
  room_.notify_one();
  lock.lock();
  // Behind the inflate, as the caller mostly is: it checks what pieces wait, then sleeps
  // until a few batches are in.
  while (!failed_ && inflated_ <= index && !pieces_.empty() && !checking_) check_one(lock);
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
  while (!failed_ && !finished_) {
    if (!pieces_.empty() && !checking_) {
      check_one(lock);
    } else {
      checked_.wait(lock);
    }
  }
  check_queued(lock);
  if (!finished_ || check_refused_ || stored_adler_ != adler_) return false;
  // Every piece is in and no other thread checks any more.
  return inflater_.code_check().end();
}

}  // namespace platform::image
