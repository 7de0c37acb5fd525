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
  const std::string count = std::to_string(done) + " de " + std::to_string(total);
  const std::string named = "máscaras: " + count;
  std::vector<std::string> choices;
  if (done > 0 && done < total && elapsed_seconds > 0) {
    const double rate = static_cast<double>(done) / elapsed_seconds;
    const std::string left = ", quedan " + duration(static_cast<double>(total - done) / rate);
    choices.push_back(named + ", " + decimal_comma(rate) + "/s" + left);
    choices.push_back(named + left);
  }
  choices.push_back(named);
  choices.push_back(count);
  for (const std::string& choice : choices) {
    if (columns_of(choice) < columns) return choice;
  }
  return {};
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
  const std::string text = progress_text(
      done, total_, std::chrono::duration<double>(now - start_).count(), terminal_columns());
  if (text.empty()) {
    erase();
    return;
  }
  // A fatal signal erases the line too; erasing a line not yet drawn is harmless.
  platform::system::erase_on_fatal_signal(kEraseLine.data());
  write_standard_error(std::string(kEraseLine) + text);
  shown_ = true;
}

void ProgressLine::erase() {
  if (!shown_) return;
  write_standard_error(kEraseLine);
  platform::system::erase_on_fatal_signal(nullptr);
  shown_ = false;
}
