#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The line's text for `done` of `total` images after `elapsed_seconds`, in at most
// `columns` - 1 terminal columns: a line that filled the last column would wrap on some
// terminals, and "\r\033[K" erases only the row the cursor is on. Fields that do not fit
// are left out, the rate first, then the time left, then the word; which fit is decided
// by the widest each can be in this batch (the count with the total's digits), so the
// line keeps its shape while the count grows. Under 10 columns the text is empty. The
// time left is rounded up, so it is at least 1 s while images remain.
std::string progress_text(std::size_t done, std::size_t total, double elapsed_seconds,
                          std::size_t columns);

// What erases a line of `drawn_columns` drawn before, on a terminal now `columns` wide
// (0: unknown), leaving the cursor where the line began: one row, or as many as a narrower
// terminal rewraps it onto.
std::string progress_erasure(std::size_t drawn_columns, std::size_t columns);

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
  void erase(std::size_t columns);

  std::size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::size_t drawn_columns_ = 0;  // of the line shown
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_at_;
};
