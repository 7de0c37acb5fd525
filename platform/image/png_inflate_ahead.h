#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/image/png_idat_inflater.h"

namespace platform::image {

// The inflate of a big PNG on a thread of its own, ahead of the calling thread that
// unfilters and shrinks its rows: the filtered bytes come in batches, in order, and no
// more than a few batches are held at once, whatever the image. Batch for batch, and in
// its verdict at the end, it gives what the inflater gives on the calling thread; only the
// inflater's thread reads the file while it runs.
class PngInflateAhead {
 public:
  // `inflater` is started and must outlive this; `total_bytes` of filtered rows are to
  // come in batches of `batch_bytes` (the last may be shorter), then the stream's end is
  // checked as PngIdatInflater::finish(`exif_room`) does. The inflater may have inflated
  // rows before (the Adler-32 of those it kept). The Adler-32 of the batches is worked out
  // on the calling thread, which has time to spare, not on the inflate's.
  PngInflateAhead(PngIdatInflater& inflater, std::size_t total_bytes, std::size_t batch_bytes,
                  std::size_t exif_room);
  // Stops the thread at its next batch and waits for it.
  ~PngInflateAhead();
  PngInflateAhead(const PngInflateAhead&) = delete;
  PngInflateAhead& operator=(const PngInflateAhead&) = delete;

  // Starts the inflate's thread; false when it cannot be made, and then nothing has been
  // read.
  bool start();

  // The next batch once it is inflated, valid until the next call; null when the inflater
  // failed on it.
  const std::uint8_t* next();

  // After the last batch: whether the stream ends and the file goes on as it must.
  bool finish();

 private:
  // How many batches may wait, inflated, while the one before is unfiltered, and how many
  // a caller that has to wait waits for: enough that the inflate never waits on a caller
  // slow to wake.
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kWakeAfter = kSlots / 2;

  void inflate_all();
  std::size_t batch_size(std::size_t index) const;

  PngIdatInflater& inflater_;
  const std::size_t total_bytes_;
  const std::size_t batch_bytes_;
  const std::size_t batches_;
  const std::size_t exif_room_;
  std::vector<std::uint8_t> slots_;  // batch i in slot i % kSlots

  std::mutex mutex_;
  std::condition_variable room_;   // a slot was given back, or the thread is to stop
  std::condition_variable ready_;  // a batch is ready, or the inflater is done
  std::size_t inflated_ = 0;       // batches ready, from the first
  std::size_t done_ = 0;           // batches the caller is done with
  std::size_t taken_ = 0;          // batches the caller has taken (its own count)
  bool waiting_ = false;           // the caller waits for `wake_at_` batches to be inflated
  std::size_t wake_at_ = 0;
  bool failed_ = false;
  bool finished_ = false;  // the stream's end has been checked, `stored_adler_` the verdict
  std::optional<std::uint32_t> stored_adler_;
  std::uint32_t adler_ = 1;  // of the stream so far, the caller's own
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::image
