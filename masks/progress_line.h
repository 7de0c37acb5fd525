#pragma once

#include <chrono>
#include <cstddef>

// One transient line on standard error that tells how far a batch has come (images done
// of the total, rate, time left), refreshed a few times a second. It is shown only when
// standard error is a terminal and the batch is more than a few images, and it is erased
// before anything else is written there, so that the terminal ends up as without it.
class ProgressLine {
 public:
  explicit ProgressLine(std::size_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `done` images are finished; redraws when the last drawing is old enough.
  void update(std::size_t done);
  // Removes the line, if it is shown.
  void erase();

  // How long to wait for the next image before redrawing anyway.
  static constexpr std::chrono::milliseconds kRefresh{250};

 private:
  void draw(std::size_t done);

  std::size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_at_;
};
