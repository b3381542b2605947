// A progress line for long runs, on standard error: records done of the total, the rate and the
// time left, redrawn in place at most four times a second, then one closing line. It is drawn
// only on a terminal; anywhere else a run stays silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Where the meter draws, and whether it draws at all.
struct ProgressTarget {
  int fd = 2;
  bool live = false;     // redraw a line in place while the run goes
  bool closing = false;  // print the closing line at the end
};

// Standard error when it is a terminal: live line and closing line.
ProgressTarget TerminalStandardError();
// For a program whose own output lines go to standard output: the closing line when standard
// error is a terminal, the live line only when standard output is not that same terminal (there
// the program's own lines scroll by and are the progress).
ProgressTarget TerminalBesideStandardOutput();

class ProgressMeter {
 public:
  // `what` starts every line ("reform2", "gen"); `total` 0 when not known. The first line is
  // drawn at once, so that a person sees the run start.
  ProgressMeter(std::string what, uint64_t total, ProgressTarget target);
  ~ProgressMeter();  // clears the live line
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Cheap enough to call for every record.
  void Update(uint64_t done);
  // Takes the live line away, so that a message can be written (the next Update draws again).
  void Clear();
  // Clears the live line and prints "WHAT: SUMMARY in ELAPSED" as the closing line.
  void Finish(std::string_view summary);
  // Whether Finish prints a closing line (on a terminal only).
  bool ShowsClosingLine() const { return target_.closing; }

  // "0.4 s", "12.3 s", "3 min 05 s", "1 h 02 min".
  static std::string FormatDuration(std::chrono::steady_clock::duration duration);
  // "1,234,567".
  static std::string FormatCount(uint64_t count);

 private:
  void Draw(uint64_t done);
  void Put(const std::string& text) const;

  std::string what_;
  uint64_t total_;
  ProgressTarget target_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool shown_ = false;
};

}  // namespace platform
