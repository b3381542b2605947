/*
 * Checks when the console writes, in what order and with which bytes, by putting recording
 * channels in place of the real streams. Both channels of a test append to one Recorder, so its
 * list shows how output and error writes interleave. One entry stands for one Write call, which
 * makes batching visible.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Records every write, and into which stream it went, in one shared order.
struct Recorder {
  std::vector<std::string> writes;
  std::string stdoutBytes;
};

class RecordingChannel : public OutputChannel {
 public:
  RecordingChannel(Recorder& recorder, std::string tag, bool terminal)
      : recorder_(recorder), tag_(std::move(tag)), terminal_(terminal) {}
  bool Write(std::string_view bytes) override {
    // A failing write leaves no record, so the list holds only what got through.
    if (fail_) return false;
    recorder_.writes.push_back(tag_ + std::string(bytes));
    if (tag_ == "out:") recorder_.stdoutBytes.append(bytes);
    return true;
  }
  bool IsTerminal() const override { return terminal_; }
  void FailFromNowOn() { fail_ = true; }

 private:
  Recorder& recorder_;
  std::string tag_;
  bool terminal_;
  bool fail_ = false;
};

TEST(ConsoleTest, OnATerminalEveryLineGoesOutAtOnceWithCrLf) {
  Recorder rec;
  RecordingChannel out(rec, "out:", true), err(rec, "err:", false);
  Console console(out, err);
  console.Line("A00001");
  console.Line(std::string_view("AB    ", 6));
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"out:A00001\r\n", "out:AB    \r\n"}));
}

TEST(ConsoleTest, RedirectedLinesGoOutInBlocksAndExactlyAsGiven) {
  Recorder rec;
  RecordingChannel out(rec, "out:", false), err(rec, "err:", false);
  std::string expected;
  {
    // The inner scope ends the console before the checks, since the last partial block goes out
    // only in its destructor.
    Console console(out, err);
    for (int i = 0; i < 1'000'000; ++i) {
      const char id[] = {'A', static_cast<char>('0' + i % 10), '0', '0', '0', '1'};
      console.Line(std::string_view(id, sizeof id));
      expected.append(id, sizeof id).append("\r\n");
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once.
    console.Line(std::string("\0\xff\r\n\x01Z", 6));  // any bytes at all
    expected += std::string("\0\xff\r\n\x01Z", 6) + "\r\n";
  }  // the end flushes
  EXPECT_EQ(rec.stdoutBytes, expected);
  // A million lines of 8 bytes plus a last one of 8 make 8,000,008 bytes. A block fills after 8192
  // lines, so there are 122 full blocks and one remainder: 123 writes, just the limit.
  EXPECT_LE(rec.writes.size(), expected.size() / Console::kBlockSize + 1);
}

TEST(ConsoleTest, BufferedLinesGoOutBeforeAnErrorMessage) {
  Recorder rec;
  RecordingChannel out(rec, "out:", false), err(rec, "err:", false);
  Console console(out, err);
  console.Line("A00001");
  console.Line("B00002");
  console.Error("something went wrong");
  console.Line("C00003");
  console.Flush();
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"out:A00001\r\nB00002\r\n",
                                                  "err:something went wrong\n", "out:C00003\r\n"}));
}

TEST(ConsoleTest, AFailedWriteIsRememberedAndLaterLinesDropped) {
  Recorder rec;
  RecordingChannel out(rec, "out:", true), err(rec, "err:", false);
  Console console(out, err);
  console.Line("A00001");
  EXPECT_FALSE(console.OutputFailed());
  out.FailFromNowOn();
  console.Line("B00002");
  EXPECT_TRUE(console.OutputFailed());
  // Error output has its own channel and does not depend on the failed flag.
  console.Error("still reported");
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"out:A00001\r\n", "err:still reported\n"}));
}

}  // namespace
}  // namespace platform
