#include "masks/progress_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "cli/files.h"

namespace {

// Fewer images than this finish before a line would tell anything.
constexpr std::size_t kFewImages = 8;

constexpr std::string_view kEraseLine = "\r\033[K";

std::string decimal_comma(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result(text);
  if (const auto point = result.find('.'); point != std::string::npos) result[point] = ',';
  return result;
}

std::string duration(double seconds) {
  const long long whole = std::llround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

}  // namespace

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
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = std::string(kEraseLine) + "máscaras: " + std::to_string(done) + " de " +
                     std::to_string(total_);
  if (done > 0 && elapsed > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    line += ", " + decimal_comma(rate) + "/s, quedan " +
            duration(static_cast<double>(total_ - done) / rate);
  }
  write_standard_error(line);
  shown_ = true;
  drawn_at_ = now;
}

void ProgressLine::erase() {
  if (!shown_) return;
  write_standard_error(kEraseLine);
  shown_ = false;
}
