/*
 * Checks the record writes against a scripted record manager: which calls go out, in what order,
 * and where the lengths and keys handed back end up. Insert and update use the caller's length
 * variable and leave LastDataLen alone, while delete sends the stored record length and sets
 * LastDataLen. The combined writes read the record back only after a write with status 0, and they
 * pass on the key that the write left. Tables of functions run the same checks over the writes
 * that share a signature.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "btrlib/library_test_fixture.h"

namespace {

using WriteFn = void (*)(std::string&, const int16_t&, DataBuffer, std::string&, int16_t&);
using RereadFn = void (*)(std::string&, const int16_t&, DataBuffer, std::string&, int16_t&,
                          const std::string&);

// Pairs a write that takes the caller's length with the operation code it must send; name only
// labels failures.
struct Write {
  const char* name;
  WriteFn write;
  int16_t code;
};
const Write kWrites[] = {
    {"BtrInsert", BtrInsert, 2},
    {"BtrInsertExt", BtrInsertExt, 40},
    {"BtrUpdate", BtrUpdate, 3},
};

// The same pairing for the inserts that read back, where code belongs to the first of their calls.
struct InsertReread {
  const char* name;
  RereadFn write;
  int16_t code;
};
const InsertReread kInsertRereads[] = {
    {"BtrInsertReread", BtrInsertReread, 2},
    {"BtrInsertExtReread", BtrInsertExtReread, 40},
};

class WritesTest : public LibraryTest {
 protected:
  // The record length 8 differs from the 9 bytes the tests usually announce and from the 12 of the
  // buffer, so a mixed-up length shows.
  void SetUp() override { Occupy(2, "UPSHIST.DAT ", 8, 'p'); }

  void SetLastDataLen(int16_t length) { LibraryTest::SetLastDataLen("upshist.dat", length); }

  std::array<uint8_t, 12> record{'A', '0', '0', '0', '1', ' ', 'x', 'y', 'z', 0, 0, 0};
};

TEST_F(WritesTest, WritesHandTheCallersLengthToTheRecordManagerAndBack) {
  for (const Write& w : kWrites) {
    // This also drops the calls recorded in the previous pass, on which the count of one below
    // depends.
    SetLastDataLen(7);
    std::string file = " UpsHist.dat", key = "A00001";
    int16_t dataLen = 9;
    rm.Script({.status = 0, .dataLen = 10, .key = "B00002"});
    w.write(file, 3, record, key, dataLen);
    ASSERT_EQ(rm.calls().size(), 1u) << w.name;
    const rmcall::RecordedCall& call = rm.last();
    EXPECT_EQ(call.op, w.code) << w.name;
    EXPECT_EQ(call.keyNum, 3) << w.name;
    EXPECT_EQ(call.dataLen, 9) << w.name << ": the caller's length, not the stored one";
    // Nine of the twelve bytes count as data, which leaves out the three closing zeros.
    EXPECT_EQ(call.data, "A0001 xyz") << w.name;
    EXPECT_EQ(call.key, "A00001") << w.name;
    EXPECT_EQ(call.pos, std::string(128, 'p')) << w.name;
    EXPECT_EQ(BtrStatus, 0) << w.name;
    EXPECT_EQ(dataLen, 10) << w.name;
    EXPECT_EQ(key, "B00002") << w.name;
    EXPECT_EQ(file, "UPSHIST.DAT ") << w.name;
    EXPECT_EQ(LastDataLen(), 7) << w.name << " leaves LastDataLen alone";
  }
}

TEST_F(WritesTest, ARefusedWriteReportsItsStatusAndTheLengthHandedBack) {
  for (const Write& w : kWrites) {
    std::string file = "upshist.dat", key = "A00001";
    int16_t dataLen = 9;
    // The length comes back through the caller's own variable, so even a refusal can change it,
    // here from 9 to 0.
    rm.Script({.status = 5, .dataLen = 0});
    w.write(file, 0, record, key, dataLen);
    EXPECT_EQ(BtrStatus, 5) << w.name;
    EXPECT_EQ(dataLen, 0) << w.name;
  }
}

TEST_F(WritesTest, WritesThatReachNoRecordManagerLeaveTheLengthAlone) {
  SetLastDataLen(7);
  for (const Write& w : kWrites) {
    struct Case {
      std::string file;
      int16_t dataLen;
      int16_t status;
    };
    // The first case ends in FindOpenFile. The other two find the slot and are refused at the call
    // boundary: 13 exceeds the 12-byte buffer, and -1 cannot be a length.
    const Case cases[] = {
        {"other.dat", 9, 3},      // not open
        {"upshist.dat", 13, 22},  // longer than the buffer
        {"upshist.dat", -1, 22},
    };
    for (const Case& c : cases) {
      std::string file = c.file, key = "A00001";
      int16_t dataLen = c.dataLen;
      w.write(file, 0, record, key, dataLen);
      EXPECT_EQ(BtrStatus, c.status) << w.name << " " << c.file;
      EXPECT_EQ(dataLen, c.dataLen) << w.name << " " << c.file;
      EXPECT_EQ(key, "A00001") << w.name;
    }
    EXPECT_EQ(LastDataLen(), 7) << w.name;

    rmcall::Install(nullptr);
    std::string file = "upshist.dat", key;
    int16_t dataLen = 9;
    w.write(file, 0, record, key, dataLen);
    EXPECT_EQ(BtrStatus, 20) << w.name;
    EXPECT_EQ(dataLen, 9) << w.name;
    // Put back so that the next pass runs its cases with a record manager present.
    rmcall::Install(&rm);
  }
  EXPECT_TRUE(rm.calls().empty());
}

TEST_F(WritesTest, DeleteGoesOutWithTheStoredLengthAndSetsLastDataLen) {
  SetLastDataLen(7);
  std::string file = "upshist.dat";
  // No length is scripted, so the 8 sent from RecLen stays and ends up in LastDataLen.
  rm.Script({.status = 0});
  BtrDelete(file, -1);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().op, 4);
  // Key number -1 arrives as 255, the unsigned value of its low byte.
  EXPECT_EQ(rm.last().keyNum, 255);
  EXPECT_EQ(rm.last().dataLen, 8);
  EXPECT_EQ(rm.last().key, "");
  EXPECT_EQ(rm.last().pos, std::string(128, 'p'));
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(file, "UPSHIST.DAT ");
  EXPECT_EQ(LastDataLen(), 8) << "the length as the record manager left it";

  rm.Script({.status = 8, .dataLen = 0});
  BtrDelete(file, 0);
  EXPECT_EQ(BtrStatus, 8);
  EXPECT_EQ(LastDataLen(), 0) << "set also when the delete is refused";

  SetLastDataLen(7);  // forgets the calls so far
  file = "other";
  BtrDelete(file, 0);
  EXPECT_EQ(BtrStatus, 3);
  EXPECT_EQ(LastDataLen(), 7) << "a file not open leaves it alone";
  EXPECT_TRUE(rm.calls().empty());
}

TEST_F(WritesTest, DeletesCellHoldsAnyStoredRecordLength) {
  // The record manager may fill as much of the cell as the length announced with it.
  for (const int16_t recLen : {int16_t{0}, int16_t{2}, int16_t{241}, int16_t{4000}, int16_t{8}}) {
    // One slot takes each length in turn, so the cell must fit 4000 after 241 and then serve 8.
    Occupy(5, "BIG ", recLen);
    std::string file = "big";
    rm.Script({.status = 0, .data = std::string(static_cast<std::size_t>(recLen), 'w')});
    BtrDelete(file, 0);
    EXPECT_EQ(BtrStatus, 0) << recLen;
    EXPECT_EQ(rm.last().dataLen, recLen);
    EXPECT_GE(rm.last().dataSize, static_cast<std::size_t>(recLen));
    // This holds for lengths 0 and 2 as well, where the cell is larger than the record.
    EXPECT_GE(rm.last().dataSize, 4u);
  }
  EXPECT_EQ(rm.calls().size(), 5u);
}

TEST_F(WritesTest, InsertRereadReadsTheRecordBackUnderTheLock) {
  struct Lock {
    std::string keyword;
    int16_t code;
  };
  // The lock keyword adds to the 23 of get direct: 200 for NOWAIT and 300 for multwait, which
  // counts in lower case too.
  const Lock locks[] = {{"", 23}, {"NOWAIT", 223}, {"multwait", 323}};
  for (const InsertReread& ir : kInsertRereads) {
    for (const Lock& lock : locks) {
      rm.Clear();
      std::string file = "upshist.dat", key = "A00001";
      int16_t dataLen = 9;
      // The replies answer the insert, get position and get direct in that order. The key in the
      // first one must travel on to both reads.
      rm.Script({.status = 0, .dataLen = 9, .key = "B00002"});
      rm.Script({.status = 0, .dataLen = 4, .data = "POS1"});
      rm.Script({.status = 0, .dataLen = 6, .data = "READ"});
      ir.write(file, 1, record, key, dataLen, lock.keyword);
      ASSERT_EQ(rm.calls().size(), 3u) << ir.name;
      EXPECT_EQ(rm.calls()[0].op, ir.code);
      EXPECT_EQ(rm.calls()[1].op, 22);
      EXPECT_EQ(rm.calls()[2].op, lock.code) << ir.name << " " << lock.keyword;
      for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rm.calls()[i].dataLen, 8) << "the stored record length, call " << i;
        EXPECT_EQ(rm.calls()[i].keyNum, 1);
        EXPECT_EQ(rm.calls()[i].key, "B00002") << "the key the insert left";
        EXPECT_EQ(rm.calls()[i].pos, std::string(128, 'p'));
      }
      EXPECT_EQ(rm.calls()[2].data.substr(0, 4), "POS1") << "the position from get position";
      EXPECT_EQ(BtrStatus, 0);
      EXPECT_EQ(dataLen, 9) << "the insert's length";
      EXPECT_EQ(LastDataLen(), 6) << "the get direct's length";
      EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "READ");
    }
  }
}

TEST_F(WritesTest, InsertRereadStopsAtTheFirstFailureAndUndoesNothing) {
  for (const InsertReread& ir : kInsertRereads) {
    // Set again on each pass, because the refused get direct further down leaves LastDataLen at 0.
    SetLastDataLen(7);
    std::string file = "upshist.dat", key = "A00001";
    int16_t dataLen = 9;
    rm.Script({.status = 5, .dataLen = 9});
    ir.write(file, 0, record, key, dataLen, "WAIT");
    EXPECT_EQ(rm.calls().size(), 1u) << ir.name << ": a refused insert is not read back";
    EXPECT_EQ(BtrStatus, 5);

    rm.Clear();
    rm.Script({.status = 0, .dataLen = 9});
    // Get position is refused after the insert succeeded, so the read back ends there and
    // LastDataLen keeps its 7.
    rm.Script({.status = 8, .dataLen = 0});
    ir.write(file, 0, record, key, dataLen, "WAIT");
    EXPECT_EQ(rm.calls().size(), 2u) << ir.name << ": no get direct after a failed position";
    EXPECT_EQ(BtrStatus, 8);
    EXPECT_EQ(LastDataLen(), 7);

    rm.Clear();
    rm.Script({.status = 0, .dataLen = 9});
    rm.Script({.status = 0, .dataLen = 4});
    rm.Script({.status = 1, .dataLen = 0});
    ir.write(file, 0, record, key, dataLen, "LOCK");
    ASSERT_EQ(rm.calls().size(), 3u);
    EXPECT_EQ(rm.calls()[0].op, ir.code) << "the insert is made";
    EXPECT_EQ(rm.last().op, 1023);
    EXPECT_EQ(BtrStatus, 1) << "the record manager's refusal of the unlisted lock";
    EXPECT_EQ(LastDataLen(), 0);

    rm.Clear();
    file = "other";
    // The insert sets status 3 without a call, and that nonzero status also stops the read back.
    ir.write(file, 0, record, key, dataLen, "");
    EXPECT_EQ(BtrStatus, 3);
    EXPECT_TRUE(rm.calls().empty());
    rm.Clear();
  }
}

TEST_F(WritesTest, UpdateRegetReadsTheKeyTheUpdateLeft) {
  SetLastDataLen(7);
  std::string file = "upshist.dat", key = "A00001";
  int16_t dataLen = 9;
  // The update's reply changes the key, so the get equal must search with B00002 rather than
  // A00001.
  rm.Script({.status = 0, .dataLen = 9, .key = "B00002"});
  rm.Script({.status = 0, .dataLen = 5});
  BtrUpdateReget(file, 2, record, key, dataLen, "WAIT");
  ASSERT_EQ(rm.calls().size(), 2u);
  EXPECT_EQ(rm.calls()[0].op, 3);
  EXPECT_EQ(rm.calls()[0].dataLen, 9);
  // Get equal is 5, and WAIT adds 100.
  EXPECT_EQ(rm.calls()[1].op, 105);
  EXPECT_EQ(rm.calls()[1].dataLen, 8);
  EXPECT_EQ(rm.calls()[1].key, "B00002");
  EXPECT_EQ(rm.calls()[1].keyNum, 2);
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(dataLen, 9) << "the get equal does not touch the caller's length";
  EXPECT_EQ(LastDataLen(), 5);
}

TEST_F(WritesTest, UpdateRegetStopsAtTheFirstFailure) {
  SetLastDataLen(7);
  std::string file = "upshist.dat", key = "A00001";
  int16_t dataLen = 9;
  rm.Script({.status = 10, .dataLen = 9});
  // Status 10 makes BtrUpdateReget return before BtrGet, so LastDataLen, which BtrUpdate does not
  // set, keeps its 7.
  BtrUpdateReget(file, 0, record, key, dataLen, "");
  EXPECT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(BtrStatus, 10);
  EXPECT_EQ(LastDataLen(), 7);

  rm.Clear();
  rm.Script({.status = 0, .dataLen = 3});
  rm.Script({.status = 1, .dataLen = 0});
  BtrUpdateReget(file, 0, record, key, dataLen, "Lock");
  ASSERT_EQ(rm.calls().size(), 2u);
  EXPECT_EQ(rm.calls()[0].op, 3) << "the update is made";
  EXPECT_EQ(rm.last().op, 1023);
  EXPECT_EQ(BtrStatus, 1);
  // The 3 comes from the update's reply; the 0 handed back by the refused get does not reach the
  // caller's variable.
  EXPECT_EQ(dataLen, 3);

  rm.Clear();
  file = "other";
  BtrUpdateReget(file, 0, record, key, dataLen, "");
  EXPECT_EQ(BtrStatus, 3);
  EXPECT_TRUE(rm.calls().empty());
  // Still the 3 from the step before, since the lookup fails before BTRV could change the length.
  EXPECT_EQ(dataLen, 3);
}

}  // namespace
