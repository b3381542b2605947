#include "platform/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

// Two descriptors on the same terminal device.
bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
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
  return {STDERR_FILENO, terminal && !SameTerminal(STDOUT_FILENO, STDERR_FILENO), terminal};
}

ProgressMeter::ProgressMeter(std::string what, uint64_t total, ProgressTarget target)
    : what_(std::move(what)), total_(total), target_(target), start_(Clock::now()) {
  if (target_.live) Draw(0);
}

ProgressMeter::~ProgressMeter() {
  Clear();
}

void ProgressMeter::Update(uint64_t done) {
  if (!target_.live) return;
  if (Clock::now() - lastDraw_ < kRedrawInterval) return;
  Draw(done);
}

void ProgressMeter::Clear() {
  if (!shown_) return;
  Put("\r\033[K");
  shown_ = false;
  lastDraw_ = {};  // the next update draws at once
}

void ProgressMeter::Finish(std::string_view summary) {
  Clear();
  if (!target_.closing) return;
  Put(what_ + ": " + std::string(summary) + " in " + FormatDuration(Clock::now() - start_) + "\n");
}

void ProgressMeter::Draw(uint64_t done) {
  const Clock::time_point now = Clock::now();
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = "\r" + what_ + ": " + FormatCount(done);
  if (total_ > 0) {
    line += " of " + FormatCount(total_) + " records";
    const uint64_t percent = done >= total_ ? 100 : done * 100 / total_;
    line += " (" + std::to_string(percent) + "%)";
  } else {
    line += " records";
  }
  if (seconds >= 0.5 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    line += ", " + FormatCount(static_cast<uint64_t>(rate)) + "/s";
    if (total_ > done) {
      const auto left = std::chrono::duration<double>(static_cast<double>(total_ - done) / rate);
      line += ", " + FormatDuration(std::chrono::duration_cast<Clock::duration>(left)) + " left";
    }
  }
  line += "\033[K";
  Put(line);
  shown_ = true;
}

void ProgressMeter::Put(const std::string& text) const {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(target_.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failure of the terminal itself
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace platform
