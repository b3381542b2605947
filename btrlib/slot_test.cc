/*
 * Checks the slot lookup, the slot report and the generic operation against a scripted record
 * manager. The tests occupy slots of the file table, script a reply, and compare the recorded call
 * with what the library left in BtrStatus, the slot report and the caller's variables. The report
 * reads private state set by earlier calls, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "btrlib/library_test_fixture.h"

namespace {

class SlotTest : public LibraryTest {};

TEST_F(SlotTest, NormalisesInPlace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  oUpsHist.dat", "OUPSHIST.DAT "},
      {"", " "},
      {"   ", " "},
      {"a b\t", "A B\t "},
      {"\xe4x  ", "\xe4X "},
      {std::string("x\0", 2), std::string("X\0 ", 3)},
  };
  for (const Case& c : cases) {
    std::string name = c.in;
    // Start values that no lookup produces, so the checks show that a miss writes both.
    int16_t slot = -5, found = -5;
    BtrFindSlot(name, slot, found);
    EXPECT_EQ(name, c.out);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(slot, 1);
  }
}

TEST_F(SlotTest, MatchesOnlyTheSameNormalisedBytes) {
  // Slots 1 and 2 stay free, so a miss offers 1 and a match gives 3.
  Occupy(3, "UPSHIST.DAT ", 10);
  struct Case {
    std::string name;
    int16_t found;
  };
  const Case cases[] = {
      {"upshist.dat", -1},
      {"  UpsHist.dat  ", -1},
      {"ups hist.dat", 0},
      {"upshist.dat\t", 0},
      {std::string("upshist.dat\0", 12), 0},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    int16_t slot = 0, found = 0;
    BtrFindSlot(name, slot, found);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(slot, c.found ? 3 : 1) << c.name;
  }
}

TEST_F(SlotTest, OffersTheFirstFreeSlotOrNone) {
  Occupy(1, "A ", 10);
  Occupy(3, "C ", 10);
  std::string name = "x";
  int16_t slot = 0, found = 0;
  BtrFindSlot(name, slot, found);
  EXPECT_EQ(slot, 2);
  // With all 48 names taken and none equal to "X ", no free slot is noted and slot becomes 0.
  for (int16_t i = 1; i <= MAX_OPEN_FILES; ++i) Occupy(i, "F" + std::to_string(i) + " ", 10);
  name = "x";
  BtrFindSlot(name, slot, found);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(slot, 0);
}

TEST_F(SlotTest, EmptyNameNeverMatchesAFreeSlot) {
  std::string name;
  int16_t slot = 0, found = 0;
  // The name becomes one blank before the search, so it differs from the empty FileName of slot 1.
  BtrFindSlot(name, slot, found);
  EXPECT_EQ(found, 0);
}

TEST_F(SlotTest, SlotInfoReportsTheLatestLookup) {
  int16_t slot = 7, recLen = 7, last = 7;
  std::string name = "untouched";
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(slot, 7) << "at program start nothing is reported";
  EXPECT_EQ(name, "untouched");

  Occupy(1, "A ", 229);
  std::array<uint8_t, 229> data{};
  std::string file = "a", key;
  rm.Script({.status = 0, .dataLen = 17});
  BtrOp(6, data, file, key, 0);
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(name, "A ");
  EXPECT_EQ(recLen, 229);
  EXPECT_EQ(last, 17);

  file = "missing";
  // The lookup fails, yet it moves the current slot to 2, because slot 1 is taken.
  BtrOp(6, data, file, key, 0);
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(slot, 2) << "the free slot the lookup offered";
  EXPECT_EQ(name, "");
}

TEST_F(SlotTest, OpPassesTheSlotsBlockAndRecordLength) {
  Occupy(2, "OLD ", 229);
  // The block already has the right size, so PosBlockOf keeps its bytes instead of replacing them
  // with blanks.
  FileTable.PosBlock[2] = std::string(128, 'p');
  std::array<uint8_t, 229> data{};
  std::string file = "old", key(30, ' ');
  rm.Script({.status = 9, .dataLen = 0});
  BtrOp(6, data, file, key, 0);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().op, 6);
  EXPECT_EQ(rm.last().dataLen, 229);
  EXPECT_EQ(rm.last().key, std::string(30, ' '));
  EXPECT_EQ(rm.last().pos, std::string(128, 'p'));
  EXPECT_EQ(BtrStatus, 9);
  int16_t slot = 0, recLen = 0, last = -1;
  std::string name;
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(last, 0) << "the length handed back, whatever the status";
}

TEST_F(SlotTest, OpOnAFileNotOpenAnswers3WithoutACall) {
  Occupy(1, "A ", 4);
  std::array<uint8_t, 4> data{9, 9, 9, 9};
  std::string file = "a", key = "k";
  rm.Script({.status = 0, .dataLen = 3});
  BtrOp(5, data, file, key, 0);  // LastDataLen := 3
  file = "b";
  // FindOpenFile fails here, so BtrOp returns before it calls BTRV or stores a length, and the 3
  // from the first call remains.
  BtrOp(5, data, file, key, 0);
  EXPECT_EQ(BtrStatus, 3);
  EXPECT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(key, "k");
  EXPECT_EQ(data[0], 9);
  int16_t slot = 0, recLen = 0, last = 0;
  std::string name;
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(last, 3);
}

TEST_F(SlotTest, OpWithABufferShorterThanTheRecordLengthIsRefused) {
  Occupy(1, "A ", 229);
  std::array<uint8_t, 100> data{};
  std::string file = "a", key;
  // The announced length is RecLen, 229, not the buffer's 100 bytes.
  BtrOp(12, data, file, key, 0);
  EXPECT_EQ(BtrStatus, 22);
  EXPECT_TRUE(rm.calls().empty());
}

TEST_F(SlotTest, NoRecordManagerAnswers20) {
  rmcall::Install(nullptr);
  Occupy(1, "A ", 8);
  std::array<uint8_t, 8> data{};
  std::string file = "a", key;
  BtrOp(12, data, file, key, 0);
  EXPECT_EQ(BtrStatus, 20);
  int16_t slot = 0, recLen = 0, last = 0;
  std::string name;
  BtrSlotInfo(slot, name, recLen, last);
  // BtrOp loads 8 from RecLen before the call and stores it afterwards, even though no record
  // manager changed it.
  EXPECT_EQ(last, 8);
}

}  // namespace
