/*
 * Checks the routines that step through a file, fetch or reread records by position and release
 * locks, by looking at the calls that reach a recording record manager. A test typically scripts
 * the answers it wants in rm, runs a library routine on the file that SetUp occupies, then
 * compares the recorded call and the values handed back. Tables of routines and lock keywords send
 * many combinations through the same checks. Refusals show in BtrStatus and in the number of
 * recorded calls, so a count that should start afresh needs rm.Clear() first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "btrlib/library_test_fixture.h"

namespace {

using StepFn = void (*)(std::string&, DataBuffer, std::string&, const std::string&);
using ByPositionFn = void (*)(std::string&, const int16_t&, DataBuffer, std::string&,
                              const std::string&);

// A step routine with the operation code it should send when no lock is asked for.
struct StepRoutine {
  const char* name;
  StepFn step;
  int16_t code;
};
// BtrStepNext and BtrStepDirect are both expected to send 24, so the recorded code alone cannot
// tell them apart.
const StepRoutine kSteps[] = {
    {"BtrStepFirst", BtrStepFirst, 33},     {"BtrStepLast", BtrStepLast, 34},
    {"BtrStepNext", BtrStepNext, 24},       {"BtrStepDirect", BtrStepDirect, 24},
    {"BtrStepPrev", BtrStepPrev, 35},       {"BtrStepNextExt", BtrStepNextExt, 38},
    {"BtrStepPrevExt", BtrStepPrevExt, 39},
};

struct LockCase {
  std::string keyword;
  int16_t bias;  // -1: the code becomes 1023
};
// The spellings mix upper and lower case because lock keywords are folded before the lookup.
// Blanks are not trimmed, so "WAIT " is as unlisted as "lock", and both replace the code.
const LockCase kLocks[] = {
    {"", 0}, {"nowait", 200}, {"KEY", 50}, {"MultNoWait", 400}, {"lock", -1}, {"WAIT ", -1},
};
// Code 24 gives 224 with "nowait" and 424 with "MultNoWait"; a negative bias discards the code, so
// 24 and 39 both give 1023.
int16_t Biased(int16_t code, const LockCase& lock) {
  return lock.bias < 0 ? int16_t{1023} : static_cast<int16_t>(code + lock.bias);
}

class PositioningTest : public LibraryTest {
 protected:
  // Slot 3 holds the file with record length 8 and a position block of 128 'p' bytes, which the
  // tests look for in the recorded calls.
  void SetUp() override { Occupy(3, "HIST.DAT ", 8, 'p'); }

  void SetLastDataLen(int16_t length) { LibraryTest::SetLastDataLen("hist.dat", length); }

  // Ten bytes against a record length of 8, so that a recorded dataLen of 8 and a dataSize of 10
  // cannot be mistaken for each other.
  std::array<uint8_t, 10> data{'R', 'E', 'C', '1', 0, 0, 0, 0, 0, 0};
};

// The length goes in as the record length, 8, and comes back as the scripted 4, which LastDataLen
// then reports. The file name is rewritten in its normalised form, upper case with one trailing
// blank.
TEST_F(PositioningTest, GetPositionPassesKeyNumberZeroAndAnEmptyKey) {
  std::string file = " hist.dat";
  rm.Script({.status = 0, .dataLen = 4, .data = "\x01\x02\x03\x04"});
  BtrGetPosition(file, data);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().op, 22);
  EXPECT_EQ(rm.last().keyNum, 0);
  EXPECT_EQ(rm.last().key, "");
  EXPECT_EQ(rm.last().dataLen, 8);
  EXPECT_EQ(rm.last().dataSize, 10u);
  EXPECT_EQ(rm.last().pos, std::string(128, 'p'));
  EXPECT_EQ(file, "HIST.DAT ");
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);
  EXPECT_EQ(LastDataLen(), 4);
}

// A lock keyword may change nothing but the code: key number, key, length and position block are
// the same for each of them. For BtrStepPrev, 35 becomes 85 with "KEY" and 1023 with "lock".
TEST_F(PositioningTest, EachStepIssuesItsCodeWithTheLockBias) {
  for (const StepRoutine& s : kSteps) {
    for (const LockCase& lock : kLocks) {
      rm.Clear();
      std::string file = "Hist.dat", key = "KEYBUF";
      rm.Script({.status = 0, .dataLen = 6, .data = "STEPPED", .key = "NEWKEY"});
      s.step(file, data, key, lock.keyword);
      ASSERT_EQ(rm.calls().size(), 1u) << s.name;
      EXPECT_EQ(rm.last().op, Biased(s.code, lock)) << s.name << " " << lock.keyword;
      EXPECT_EQ(rm.last().keyNum, 0) << s.name;
      EXPECT_EQ(rm.last().key, "KEYBUF") << s.name;
      EXPECT_EQ(rm.last().dataLen, 8) << s.name;
      EXPECT_EQ(rm.last().pos, std::string(128, 'p')) << s.name;
      EXPECT_EQ(file, "HIST.DAT ");
      EXPECT_EQ(key, "NEWKEY");
      EXPECT_EQ(data[0], 'S');
      EXPECT_EQ(LastDataLen(), 6);
    }
  }
}

TEST_F(PositioningTest, StepsOnAFileNotOpenAnswer3WhateverTheLock) {
  // A marker value: it must still be there after the loops, since a step that is refused for want
  // of an open file hands back no length.
  SetLastDataLen(7);
  for (const StepRoutine& s : kSteps) {
    for (const LockCase& lock : kLocks) {
      std::string file = "other", key = "KEYBUF";
      s.step(file, data, key, lock.keyword);
      EXPECT_EQ(BtrStatus, 3) << s.name;
      EXPECT_EQ(file, "OTHER ");
      EXPECT_EQ(key, "KEYBUF");
    }
  }
  EXPECT_TRUE(rm.calls().empty());
  EXPECT_EQ(LastDataLen(), 7);
  EXPECT_EQ(data[0], 'R');
}

TEST_F(PositioningTest, UnlocksAreOneCodeToldByTheirKeyNumber) {
  using UnlockFn = void (*)(std::string&);
  struct Case {
    const char* name;
    UnlockFn unlock;
    uint8_t keyNum;
  };
  const Case cases[] = {
      {"BtrUnlock", BtrUnlock, 0},
      {"BtrUnlockAll", BtrUnlockAll, 254},
      {"BtrUnlockRecord",
       [](std::string& file) {
         // Eight bytes to match the record length; a shorter buffer is refused with 22 and no call
         // would be recorded.
         std::array<uint8_t, 8> position{'P', 'O', 'S', '1'};
         BtrUnlockRecord(file, position);
       },
       255},
  };
  for (const Case& c : cases) {
    rm.Clear();
    std::string file = "hist.dat";
    // No length is scripted, so the 8 that was sent is what LastDataLen must show afterwards.
    rm.Script({.status = 0});
    c.unlock(file);
    ASSERT_EQ(rm.calls().size(), 1u) << c.name;
    EXPECT_EQ(rm.last().op, 27) << c.name;
    EXPECT_EQ(rm.last().keyNum, c.keyNum) << c.name;
    EXPECT_EQ(rm.last().key, "") << c.name;
    EXPECT_EQ(rm.last().dataLen, 8) << c.name;
    EXPECT_EQ(rm.last().pos, std::string(128, 'p')) << c.name;
    EXPECT_EQ(file, "HIST.DAT ") << c.name;
    EXPECT_EQ(BtrStatus, 0);
    EXPECT_EQ(LastDataLen(), 8);

    // There is no rm.Clear() before this second unlock, so a count still at 1 proves that it sent
    // nothing.
    file = "other";
    c.unlock(file);
    EXPECT_EQ(BtrStatus, 3) << c.name;
    EXPECT_EQ(rm.calls().size(), 1u) << c.name;
  }
  EXPECT_EQ(rm.calls().size(), 1u);
}

TEST_F(PositioningTest, UnlockRecordPassesTheCallersPosition) {
  std::array<uint8_t, 8> position{'P', 'O', 'S', '1'};
  std::string file = "hist.dat";
  BtrUnlockRecord(file, position);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().data.substr(0, 4), "POS1");
  EXPECT_EQ(rm.last().dataSize, 8u);

  std::array<uint8_t, 4> shortBuffer{};
  BtrUnlockRecord(file, shortBuffer);
  EXPECT_EQ(BtrStatus, 22) << "a buffer shorter than the record length";
  EXPECT_EQ(rm.calls().size(), 1u);
}

TEST_F(PositioningTest, UnlockCellsHoldAnyStoredRecordLength) {
  // These two unlocks take no buffer from the caller, so the library supplies one at least as long
  // as the record. The lengths climb to 4000 and drop back to 241, where a larger buffer is
  // acceptable; hence dataSize is checked only as a lower bound. Four lengths times two routines
  // make the 8 calls counted at the end.
  for (const int16_t recLen : {int16_t{0}, int16_t{3}, int16_t{4000}, int16_t{241}}) {
    Occupy(5, "BIG ", recLen);
    for (auto unlock : {BtrUnlock, BtrUnlockAll}) {
      std::string file = "big";
      rm.Script({.status = 0, .data = std::string(static_cast<std::size_t>(recLen), 'w')});
      unlock(file);
      EXPECT_EQ(BtrStatus, 0) << recLen;
      EXPECT_EQ(rm.last().dataLen, recLen);
      EXPECT_GE(rm.last().dataSize, static_cast<std::size_t>(recLen));
    }
  }
  EXPECT_EQ(rm.calls().size(), 8u);
}

TEST_F(PositioningTest, GetDirectReadsAtThePositionInTheBuffer) {
  for (const LockCase& lock : kLocks) {
    rm.Clear();
    // Refilled on each pass, because the previous answer overwrote the position with "RECORD".
    data = {'P', 'O', 'S', '1'};
    std::string file = "hist.dat", key = "KEYBUF";
    rm.Script({.status = 0, .dataLen = 6, .data = "RECORD", .key = "THEKEY"});
    BtrGetDirect(file, 2, data, key, lock.keyword);
    ASSERT_EQ(rm.calls().size(), 1u);
    EXPECT_EQ(rm.last().op, Biased(23, lock)) << lock.keyword;
    EXPECT_EQ(rm.last().keyNum, 2);
    EXPECT_EQ(rm.last().key, "KEYBUF");
    EXPECT_EQ(rm.last().dataLen, 8);
    EXPECT_EQ(rm.last().data.substr(0, 4), "POS1");
    EXPECT_EQ(rm.last().pos, std::string(128, 'p'));
    EXPECT_EQ(key, "THEKEY");
    EXPECT_EQ(data[0], 'R');
    EXPECT_EQ(LastDataLen(), 6);
  }
  rm.Script({.status = 43, .dataLen = 0});
  std::string file = "hist.dat", key;
  BtrGetDirect(file, 0, data, key, "");
  EXPECT_EQ(BtrStatus, 43);
  EXPECT_EQ(LastDataLen(), 0) << "set whatever the status";
}

// The two answers are used in the order scripted. The first call, 22, leaves "POS9" in the buffer
// and "KEYPOS" in the key, and both go into the second call. Only that second call carries the
// lock, for example 223 for "nowait".
TEST_F(PositioningTest, RereadGetsThePositionThenReadsThereUnderTheLock) {
  for (const LockCase& lock : kLocks) {
    rm.Clear();
    std::string file = "hist.dat", key = "KEYBUF";
    rm.Script({.status = 0, .dataLen = 4, .data = "POS9", .key = "KEYPOS"});
    rm.Script({.status = 0, .dataLen = 5, .data = "AGAIN"});
    BtrReread(file, -1, data, key, lock.keyword);
    ASSERT_EQ(rm.calls().size(), 2u);
    EXPECT_EQ(rm.calls()[0].op, 22);
    EXPECT_EQ(rm.calls()[1].op, Biased(23, lock)) << lock.keyword;
    EXPECT_EQ(rm.calls()[0].key, "KEYBUF");
    EXPECT_EQ(rm.calls()[1].key, "KEYPOS");
    EXPECT_EQ(rm.calls()[1].data.substr(0, 4), "POS9");
    for (const rmcall::RecordedCall& call : rm.calls()) {
      EXPECT_EQ(call.keyNum, 255);
      EXPECT_EQ(call.dataLen, 8) << "a fresh copy of the stored length for each call";
      EXPECT_EQ(call.pos, std::string(128, 'p'));
    }
    EXPECT_EQ(file, "HIST.DAT ");
    EXPECT_EQ(data[0], 'A');
    EXPECT_EQ(LastDataLen(), 5);
  }
}

// A refused position ends the reread after one call and leaves LastDataLen at 7, although the
// answer carried a length of 0. When the position is granted and the read is refused, the read's
// own status and length are kept.
TEST_F(PositioningTest, RereadStopsWhenThePositionIsRefused) {
  SetLastDataLen(7);
  std::string file = "hist.dat", key;
  rm.Script({.status = 8, .dataLen = 0});
  BtrReread(file, 0, data, key, "WAIT");
  EXPECT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(BtrStatus, 8);
  EXPECT_EQ(LastDataLen(), 7);

  rm.Clear();
  rm.Script({.status = 0, .dataLen = 4});
  rm.Script({.status = 1, .dataLen = 0});
  BtrReread(file, 0, data, key, "LOCK");
  ASSERT_EQ(rm.calls().size(), 2u);
  EXPECT_EQ(rm.last().op, 1023);
  EXPECT_EQ(BtrStatus, 1);
  EXPECT_EQ(LastDataLen(), 0);
}

TEST_F(PositioningTest, ByPositionOnAFileNotOpenOrWithNoRecordManager) {
  const ByPositionFn routines[] = {BtrGetDirect, BtrReread};
  for (const ByPositionFn read : routines) {
    // Set again for each routine, so the check in the lock loop does not depend on what the
    // previous routine's refused calls left behind.
    SetLastDataLen(7);
    for (const LockCase& lock : kLocks) {
      std::string file = "other", key = "K";
      read(file, 0, data, key, lock.keyword);
      EXPECT_EQ(BtrStatus, 3);
      EXPECT_EQ(file, "OTHER ");
      EXPECT_EQ(LastDataLen(), 7);
    }
    EXPECT_TRUE(rm.calls().empty());

    // One byte short of the record length of 8, the nearest size that is refused.
    std::array<uint8_t, 7> shortBuffer{};
    std::string file = "hist.dat", key;
    read(file, 0, shortBuffer, key, "");
    EXPECT_EQ(BtrStatus, 22);
    EXPECT_TRUE(rm.calls().empty());

    rmcall::Install(nullptr);
    read(file, 0, data, key, "");
    EXPECT_EQ(BtrStatus, 20);
    // Put back inside the loop so that the next routine starts with a record manager installed.
    rmcall::Install(&rm);
  }
}

}  // namespace
