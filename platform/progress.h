// A progress line for long runs, on standard error: records done of the total, the rate and the
// time left, redrawn in place at most four times a second, then one closing line. It is drawn
// only on a terminal; anywhere else a run stays silent.
//
// A step that reports no progress of its own (building indexes, a file's pages checked before
// its records) gets a line of its own with the time it has taken so far, kept moving while the
// program is busy in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Where the meter draws, and whether it draws at all.
struct ProgressTarget {
  int fd = 2;
  bool live = false;     // redraw a line in place while the run goes
  bool closing = false;  // print the closing line at the end (and the lines of busy steps)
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
  // drawn at once, so that a person sees the run start: the count, or, when `busy` is given,
  // that busy step (as Busy).
  ProgressMeter(std::string what, uint64_t total, ProgressTarget target, std::string busy = {});
  ~ProgressMeter();  // clears the live line
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Cheap enough to call for every record. Ends a busy step.
  void Update(uint64_t done);
  // From now on, until the next Update, the line reads "WHAT: DOING, 3.2 s" with the time the
  // step has taken, redrawn a few times a second (on a terminal, also where the live line is
  // not drawn: a busy step shows no other sign of life). The rate starts afresh after it.
  void Busy(std::string doing);
  // Takes the live line away and ends a busy step, so that a message can be written (the next
  // Update draws again).
  void Clear();
  // Clears the live line and prints "WHAT: SUMMARY in ELAPSED" as the closing line.
  void Finish(std::string_view summary);
  // Whether Finish prints a closing line (on a terminal only).
  bool ShowsClosingLine() const { return target_.closing; }

  // "0.4 s", "12.3 s", "3 min 05 s", "1 h 02 min".
  static std::string FormatDuration(std::chrono::steady_clock::duration duration);
  // "1,234,567".
  static std::string FormatCount(uint64_t count);
  // ", 12,345/s, 3.2 s left" from `done` records in `seconds` measured, `left` still to do; ""
  // until a second has been measured at one record a second or more; no time left where it
  // would be beyond belief (100 hours or more).
  static std::string FormatRate(uint64_t done, double seconds, uint64_t left);

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(uint64_t done);  // with mutex_ held
  void Put(const std::string& text) const;
  void Tick();  // the thread that keeps a busy step's line moving

  std::string what_;
  uint64_t total_;
  ProgressTarget target_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool shown_ = false;

  // The rate is measured from the first count after the start or after a busy step.
  bool measuring_ = false;
  Clock::time_point rateStart_;
  uint64_t rateStartDone_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string busy_;  // the busy step under way, empty when counting
  Clock::time_point busyStart_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace platform
