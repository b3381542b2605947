/*
 * Draws and erases one terminal line that shows either a record count or a busy step. The caller's
 * thread draws counts through Update, at limited intervals; a ticker thread redraws the line while
 * a step is busy and otherwise only wakes and waits again. Both go through Draw, under one mutex
 * that guards the line's state. Finish erases the line before it writes the summary, and
 * destruction stops the ticker before a last erase.
 */
#include "platform/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// A rate is shown once it rests on this much measured time, and a time left only below this.
constexpr double kRateAfterSeconds = 1.0;
constexpr double kBelievableSecondsLeft = 100.0 * 3600;

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

// Two descriptors on the same terminal device.
bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  // st_rdev means something only for device files, so both descriptors must be terminals before
  // their numbers are compared.
  if (!IsTerminal(a) || !IsTerminal(b)) return false;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

}  // namespace

ProgressTarget TerminalStandardError() {
  const bool terminal = IsTerminal(STDERR_FILENO);
  return {STDERR_FILENO, terminal, terminal};
}

ProgressTarget TerminalBesideStandardOutput() {
  const bool terminal = IsTerminal(STDERR_FILENO);
  // With both streams on one terminal only the closing line remains; with standard output sent to
  // a file the live line is drawn too; with standard error sent to a file, neither.
  return {STDERR_FILENO, terminal && !SameTerminal(STDOUT_FILENO, STDERR_FILENO), terminal};
}

ProgressMeter::ProgressMeter(std::string what, uint64_t total, ProgressTarget target,
                             std::string busy)
    : what_(std::move(what)), total_(total), target_(target), start_(Clock::now()) {
  // Busy takes the mutex itself, so it is called without the lock that Draw needs in the other
  // branch.
  if (!busy.empty()) {
    Busy(std::move(busy));
  } else if (target_.live) {
    std::lock_guard lock(mutex_);
    Draw(0);
  }
  if (target_.live || target_.closing) ticker_ = std::thread([this] { Tick(); });
}

ProgressMeter::~ProgressMeter() {
  if (ticker_.joinable()) {
    {
      // Set under the mutex, so that the wake-up cannot fall between the ticker's test of
      // stopping_ and its wait. The lock is let go before the join, because the ticker needs it to
      // leave the wait.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }
  Clear();
}

void ProgressMeter::Update(uint64_t done) {
  // busy_ is read here without the lock, which holds only while Update, Busy, Clear and Finish are
  // called from one thread: the ticker reads busy_ but does not change it.
  if (!target_.live && busy_.empty()) return;
  const Clock::time_point now = Clock::now();
  const bool busyEnds = !busy_.empty();
  // While busy the ticker draws (and sets lastDraw_); the time of the last draw is read only
  // when it does not.
  const bool due = !busyEnds && now - lastDraw_ >= kRedrawInterval;
  // The first count after a start or a busy step goes on even when no draw is due, since it sets
  // the base of the rate.
  if (!busyEnds && measuring_ && !due) return;
  std::lock_guard lock(mutex_);
  if (busyEnds || !measuring_) {
    busy_.clear();
    measuring_ = true;
    // If counting resumes at 1,000 and stands at 1,500 two seconds later, the rate is 500 / 2 =
    // 250 a second; the time spent busy does not lower it.
    rateStart_ = now;
    rateStartDone_ = done;
  }
  if (!target_.live) {
    // The busy line is over; counting is not drawn here.
    if (shown_) Put("\r\033[K");
    shown_ = false;
    return;
  }
  if (busyEnds || due) Draw(done);
}

void ProgressMeter::Busy(std::string doing) {
  if (!target_.live && !target_.closing) return;
  {
    std::lock_guard lock(mutex_);
    busy_ = std::move(doing);
    busyStart_ = Clock::now();
    // Needed when Clear ends the step: busy_ is then already empty at the next Update, and this
    // flag alone makes the rate start afresh.
    measuring_ = false;
    Draw(0);
  }
  wake_.notify_all();
}

void ProgressMeter::Clear() {
  std::lock_guard lock(mutex_);
  busy_.clear();  // a message follows: the busy line is not drawn over it
  if (!shown_) return;
  Put("\r\033[K");
  shown_ = false;
  lastDraw_ = {};  // the next update draws at once
}

void ProgressMeter::Finish(std::string_view summary) {
  Clear();
  if (!target_.closing) return;
  // Written without the lock: Clear has emptied busy_, so the ticker has nothing to draw over the
  // summary.
  Put(what_ + ": " + std::string(summary) + " in " + FormatDuration(Clock::now() - start_) + "\n");
}

void ProgressMeter::Tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The wait gives up the mutex, so stopping_ and busy_ may have changed by the time it returns
    // and are tested again.
    wake_.wait_for(lock, kRedrawInterval);
    if (!stopping_ && !busy_.empty()) Draw(0);
  }
}

void ProgressMeter::Draw(uint64_t done) {
  const Clock::time_point now = Clock::now();
  lastDraw_ = now;
  std::string line = "\r" + what_ + ": ";
  if (!busy_.empty()) {
    line += busy_ + ", " + FormatDuration(now - busyStart_);
  } else {
    line += FormatCount(done);
    if (total_ > 0) {
      line += " of " + FormatCount(total_) + " records";
      // Rounds down, so 999 of 1,000 shows 99% and 100% appears only when the total is reached.
      const uint64_t percent = done >= total_ ? 100 : done * 100 / total_;
      line += " (" + std::to_string(percent) + "%)";
    } else {
      line += " records";
    }
    // The test also keeps the unsigned difference from wrapping if a count falls below the base.
    if (measuring_ && done > rateStartDone_) {
      line +=
          FormatRate(done - rateStartDone_, std::chrono::duration<double>(now - rateStart_).count(),
                     total_ > done ? total_ - done : 0);
    }
  }
  // Erases what a longer earlier line left to the right of the cursor.
  line += "\033[K";
  Put(line);
  shown_ = true;
}

void ProgressMeter::Put(const std::string& text) const {
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take only part of the text; the loop sends the rest.
    const ssize_t n = ::write(target_.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failure of the terminal itself
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ProgressMeter::FormatRate(uint64_t done, double seconds, uint64_t left) {
  if (done == 0 || seconds < kRateAfterSeconds) return {};
  const double rate = static_cast<double>(done) / seconds;
  if (rate < 1) return {};
  std::string text = ", " + FormatCount(static_cast<uint64_t>(rate)) + "/s";
  // Uses the unrounded rate: 5 records in 2 s show as 2/s, but 10 left take 10 / 2.5 = 4.0 s.
  const double secondsLeft = static_cast<double>(left) / rate;
  if (left > 0 && secondsLeft < kBelievableSecondsLeft) {
    const auto duration = std::chrono::duration<double>(secondsLeft);
    text += ", " + FormatDuration(std::chrono::duration_cast<Clock::duration>(duration)) + " left";
  }
  return text;
}

std::string ProgressMeter::FormatDuration(Clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    const auto whole = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    const auto minutes = static_cast<long>(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return text;
}

std::string ProgressMeter::FormatCount(uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right, so earlier commas do not shift later positions: 1234567 becomes
  // 1234,567, then 1,234,567. Three digits or fewer get none.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace platform
