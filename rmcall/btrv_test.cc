/*
 * Checks what BTRV lets through between a caller's buffers and the installed record manager. The
 * tests call BTRV with a Buffers, then look at two sides: what the recorder kept of the call, and
 * what came back into the caller's variables. A recorder installs itself when built, so it has to
 * exist before the call it is to see.
 */
#include "rmcall/btrv.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "rmcall/testing/recording_record_manager.h"

namespace rmcall {
namespace {

struct Buffers {
  std::array<uint8_t, kPosBlockSize> pos{};
  std::array<uint8_t, 10> data{};
  std::string key = "KEY";
  int16_t dataLen = 10;
  // No listed status has the number -7, so an answer that was never written back would show.
  int16_t status = -7;
};

TEST(BtrvTest, NothingInstalledAnswers20AndChangesNothingElse) {
  Install(nullptr);
  Buffers b;
  b.data.fill(0xAB);
  BTRV(5, b.status, b.pos, b.data, b.dataLen, KeyOf(b.key), 0);
  EXPECT_EQ(b.status, 20);
  EXPECT_EQ(b.dataLen, 10);
  EXPECT_EQ(b.key, "KEY");
  EXPECT_EQ(b.data[0], 0xAB);
}

TEST(BtrvTest, PassesEverythingAndReducesKeyNumberToLowByte) {
  RecordingRecordManager rm;
  rm.Script({.status = 4, .dataLen = 3, .data = "abc", .key = "XY", .pos = "P"});
  Buffers b;
  b.pos.fill(' ');
  b.dataLen = 7;
  BTRV(12, b.status, b.pos, b.data, b.dataLen, KeyOf(b.key), -1);
  ASSERT_EQ(rm.calls().size(), 1u);
  const RecordedCall& c = rm.last();
  EXPECT_EQ(c.op, 12);
  EXPECT_EQ(c.dataLen, 7);
  EXPECT_EQ(c.dataSize, 10u);
  EXPECT_EQ(c.key, "KEY");
  // The key number -1 is 0xFFFF in sixteen bits, and its low byte is 0xFF, or 255.
  EXPECT_EQ(c.keyNum, 255);
  EXPECT_EQ(c.pos, std::string(128, ' '));
  EXPECT_EQ(b.status, 4);
  EXPECT_EQ(b.dataLen, 3);
  // The scripted two bytes replace only the start of KEY, so its third byte stays.
  EXPECT_EQ(b.key, "XYY");
  EXPECT_EQ(b.pos[0], 'P');
  EXPECT_EQ(b.data[2], 'c');
}

TEST(BtrvTest, BoundaryRefusalsNeverReachTheRecordManager) {
  struct Case {
    const char* what;
    std::size_t keyLength;
    int16_t dataLen;
    int16_t status;
  };
  const Case cases[] = {
      {"key of 256 bytes", 256, 0, 21},
      {"negative data length", 3, -1, 22},
      {"data length past the buffer", 3, 11, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRecordManager rm;
    Buffers b;
    std::string key(c.keyLength, 'k');
    b.dataLen = c.dataLen;
    BTRV(2, b.status, b.pos, b.data, b.dataLen, KeyOf(key), 0);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.dataLen, c.dataLen);
    EXPECT_TRUE(rm.calls().empty());
  }
  RecordingRecordManager rm;
  Buffers b;
  std::string key(255, 'k');
  BTRV(2, b.status, b.pos, b.data, b.dataLen, KeyOf(key), 0);
  EXPECT_EQ(rm.calls().size(), 1u) << "a key of exactly 255 bytes is allowed";
}

TEST(BtrvTest, LengthSetOutOfRangeByTheRecordManagerIsNotPassedOn) {
  RecordingRecordManager rm;
  rm.Script({.status = 0, .dataLen = 11});
  Buffers b;
  BTRV(5, b.status, b.pos, b.data, b.dataLen, KeyOf(b.key), 0);
  // The script answers 11 for a 10-byte buffer; the caller is left with 10, which is both the
  // length it sent and the buffer's size.
  EXPECT_EQ(b.dataLen, 10);
}

}  // namespace
}  // namespace rmcall
