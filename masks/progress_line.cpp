#include "masks/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/files.h"
#include "platform/system/signals.h"

namespace {

// Fewer images than this finish before a line would tell anything.
constexpr std::size_t kFewImages = 8;

constexpr std::string_view kEraseLine = "\r\033[K";

// Below this width not even the count fits in a useful form.
constexpr std::size_t kNarrowest = 10;
// What a terminal that reports no size (a serial console) most likely has.
constexpr std::size_t kUnknownWidth = 80;

std::string decimal_comma(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result(text);
  if (const auto point = result.find('.'); point != std::string::npos) result[point] = ',';
  return result;
}

// Rounded up: "0 s" would say the batch is over while images remain.
std::string duration(double seconds) {
  const long long whole = std::max(1LL, static_cast<long long>(std::ceil(seconds)));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  const long long minutes = (whole + 59) / 60;
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// Terminal columns the UTF-8 text takes: one for each character, as none is wide.
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnknownWidth;
  return size.ws_col;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, double elapsed_seconds,
                          std::size_t columns) {
  if (columns < kNarrowest) return {};
  // The shape is chosen by the widest text each field can take in this batch, so that it
  // stays the same from the first image to the last at one width: a count sized for the
  // total's digits, the largest rate and time left that are likely.
  const std::size_t digits = std::to_string(total).size();
  const std::size_t count_columns = 2 * digits + columns_of(" de ");
  const std::size_t name_columns = columns_of("máscaras: ");
  const std::size_t rate_columns = columns_of(", 99999,9/s");
  const std::size_t left_columns = columns_of(", quedan 59 min 59 s");
  struct Shape {
    bool name, rate, left;
    std::size_t widest;
  };
  const Shape shapes[] = {
      {true, true, true, name_columns + count_columns + rate_columns + left_columns},
      {true, false, true, name_columns + count_columns + left_columns},
      {true, false, false, name_columns + count_columns},
      {false, false, false, count_columns},
  };
  const std::string count = std::to_string(done) + " de " + std::to_string(total);
  const bool known = done > 0 && done < total && elapsed_seconds > 0;
  const double rate = known ? static_cast<double>(done) / elapsed_seconds : 0;
  const auto text_of = [&](const Shape& shape) {
    std::string text = shape.name ? "máscaras: " + count : count;
    if (known && shape.rate) text += ", " + decimal_comma(rate) + "/s";
    if (known && shape.left) {
      text += ", quedan " + duration(static_cast<double>(total - done) / rate);
    }
    return text;
  };
  const Shape* chosen = std::find_if(std::begin(shapes), std::end(shapes),
                                     [&](const Shape& shape) { return shape.widest < columns; });
  // Past the likely widths (a rate of 100000 a second, 100 hours left) a field that no
  // longer fits goes, as the narrower shapes would have it.
  for (const Shape* shape = chosen; shape != std::end(shapes); ++shape) {
    std::string text = text_of(*shape);
    if (columns_of(text) < columns) return text;
  }
  return {};
}

std::string progress_erasure(std::size_t drawn_columns, std::size_t columns) {
  std::string erasure(kEraseLine);
  if (columns == 0) return erasure;
  // A terminal narrowed since the drawing may have rewrapped it onto several rows, the
  // cursor on the last: each is erased, up to the first, where the next drawing begins.
  const std::size_t rows = std::max<std::size_t>(1, (drawn_columns + columns - 1) / columns);
  for (std::size_t row = 1; row < rows; ++row) erasure += "\033[A\033[K";
  return erasure;
}

ProgressLine::ProgressLine(std::size_t total)
    : total_(total),
      enabled_(total > kFewImages && ::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {
  if (enabled_) draw(0);
}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::update(std::size_t done) {
  if (!enabled_ || done == total_) return;
  if (std::chrono::steady_clock::now() - drawn_at_ < kRefresh) return;
  draw(done);
}

void ProgressLine::draw(std::size_t done) {
  const auto now = std::chrono::steady_clock::now();
  drawn_at_ = now;
  // Read at every drawing: the terminal may have been resized since the last one.
  const std::size_t columns = terminal_columns();
  const std::string text =
      progress_text(done, total_, std::chrono::duration<double>(now - start_).count(), columns);
  if (text.empty()) {
    erase(columns);
    return;
  }
  // A fatal signal erases the line too; erasing a line not yet drawn is harmless.
  platform::system::erase_on_fatal_signal(kEraseLine.data());
  write_standard_error(progress_erasure(drawn_columns_, columns) + text);
  shown_ = true;
  drawn_columns_ = columns_of(text);
}

void ProgressLine::erase() { erase(terminal_columns()); }

void ProgressLine::erase(std::size_t columns) {
  if (!shown_) return;
  write_standard_error(progress_erasure(drawn_columns_, columns));
  platform::system::erase_on_fatal_signal(nullptr);
  shown_ = false;
  drawn_columns_ = 0;
}
