/*
 * Runs the meter against a pipe in place of a terminal and compares the exact bytes, control
 * sequences included. The target's flags are set by hand, so no terminal is needed. Each meter
 * lives in an inner block: its destructor has joined the ticker and written its last byte before
 * the write end is closed and the pipe is read. Some checks depend on real time; the formatting
 * functions are tested directly with fixed values.
 */
#include "platform/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace platform {
namespace {

// Reads until end of file, which comes only once the write end is closed; called earlier, it would
// block. Nothing reads during the run, so the output has to fit in the pipe's buffer.
std::string Drain(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

TEST(ProgressMeterTest, DrawsAtOnceRedrawsAtMostEveryQuarterSecondAndClosesWithOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressMeter meter("run", 1000, {fds[1], true, true});
    for (uint64_t done = 1; done <= 500; ++done) meter.Update(done);  // well within 250 ms
    meter.Finish("500 records done");
  }
  ::close(fds[1]);
  const std::string written = Drain(fds[0]);
  ::close(fds[0]);
  // rfind with position 0 can match only at the start, so this tests how the output begins.
  EXPECT_EQ(written.rfind("\rrun: 0 of 1,000 records (0%)\033[K", 0), 0u) << written;
  // The search skips the opening line. The closing line does not match, since an erase sequence
  // stands between its "\r" and "run: ".
  EXPECT_EQ(written.find("\rrun: ", 1), std::string::npos) << "drawn once: " << written;
  EXPECT_NE(written.find("\r\033[Krun: 500 records done in 0.0 s\n"), std::string::npos) << written;
}

TEST(ProgressMeterTest, AwayFromATerminalItWritesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressMeter meter("run", 10, {fds[1], false, false});
    meter.Update(5);
    meter.Finish("done");
  }
  ::close(fds[1]);
  EXPECT_EQ(Drain(fds[0]), "");
  ::close(fds[0]);
}

TEST(ProgressMeterTest, ABusyStepHasItsOwnLineThatKeepsMovingAndCountingStartsAfresh) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Not live (the program's own lines are the progress), but on a terminal.
    ProgressMeter meter("run", 10, {fds[1], false, true});
    // Writes nothing, as the target is not live and no step is busy; the busy line is therefore
    // the first output.
    meter.Update(10);
    meter.Busy("building the indexes of F");
    // Long enough for the ticker's 250 ms wait to run out twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    meter.Finish("10 records done");
  }
  ::close(fds[1]);
  const std::string written = Drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(written.rfind("\rrun: building the indexes of F, 0.0 s\033[K", 0), 0u) << written;
  // The text stops after "0." so that a redraw at any tenth of the first second matches.
  EXPECT_NE(written.find("\rrun: building the indexes of F, 0.", 1), std::string::npos)
      << "redrawn while busy: " << written;
  EXPECT_NE(written.find("\r\033[Krun: 10 records done in 0."), std::string::npos) << written;
}

// A rate and time left only once measured, and never beyond belief.
TEST(ProgressMeterTest, RateAndTimeLeftOnlyOnceMeasured) {
  struct Case {
    uint64_t done;
    double seconds;
    uint64_t left;
    const char* shown;
  };
  // Exactly 1.0 s already counts as measured. In the last row 100,000 / 2.0 gives 50,000 a second,
  // and 4,000,000 / 50,000 = 80 s left.
  const Case cases[] = {
      {0, 3.6, 300'000, ""},                             // nothing counted yet
      {5'000, 0.5, 295'000, ""},                         // too short to tell
      {50'000, 1.0, 250'000, ", 50,000/s, 5.0 s left"},  // measured
      {1, 3.6, 299'999, ""},                             // under one a second: no rate
      {2, 1.0, 0, ", 2/s"},                              // done: no time left shown
      {10, 1.0, 4'000'000, ", 10/s"},                    // 111 h left: not believable
      {100'000, 2.0, 4'000'000, ", 50,000/s, 1 min 20 s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressMeter::FormatRate(c.done, c.seconds, c.left), c.shown)
        << c.done << " in " << c.seconds << " s";
  }
}

TEST(ProgressMeterTest, DurationsAndCountsReadWell) {
  using std::chrono::seconds;
  // One value for each form: below a minute, below an hour, and beyond, where 3,720 s make 62
  // minutes.
  EXPECT_EQ(ProgressMeter::FormatDuration(std::chrono::milliseconds(400)), "0.4 s");
  EXPECT_EQ(ProgressMeter::FormatDuration(seconds(75)), "1 min 15 s");
  EXPECT_EQ(ProgressMeter::FormatDuration(seconds(3720)), "1 h 02 min");
  EXPECT_EQ(ProgressMeter::FormatCount(0), "0");
  // The largest count without a comma.
  EXPECT_EQ(ProgressMeter::FormatCount(999), "999");
  EXPECT_EQ(ProgressMeter::FormatCount(1234567), "1,234,567");
}

}  // namespace
}  // namespace platform
