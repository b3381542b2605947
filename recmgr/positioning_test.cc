// Every positioning status path, through BTRV.
#include <gtest/gtest.h>

#include "recmgr/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Checks which status and which record each positioning call answers, on a file of four records
// whose insertion order differs from its key order. SetUp builds that file for each
// PositioningTest and opens two handles on it, pos_ and fresh_, which hold separate positions. One
// test runs a table of short call sequences, each on a handle of its own; the others follow a
// position through deletes, updates, inserts and direct reads. The last test needs a file without
// records and so uses the base fixture.
constexpr int16_t kAnyStatus = -1;

// One call and what it must answer. The table fills the fields by order, so moving a field changes
// the meaning of the rows; a row that stops early gets the defaults, among them status 0 and no
// check of the record read.
struct Step {
  int16_t op;
  int16_t keyNum = 0;
  std::string key = std::string(64, ' ');
  int16_t expect = 0;
  std::string id;  // the HistId read, when not empty
  std::size_t buffer = kHistLength;
};

// The steps run in order on one handle, so each starts from the position the one before it left.
struct PathCase {
  const char* name;
  std::vector<Step> steps;
};

class PositioningTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Create("pos.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("pos.dat", pos_), 0);
    // By position the records run B, D, A, C, but by key 0 they run A, B, C, D. A call that
    // followed the wrong order would therefore return a different record. The second field, TA to
    // TD, gives key 1 the same order as key 0.
    for (const char* id : {"B00002", "D00004", "A00001", "C00003"}) {
      ASSERT_EQ(Insert(pos_, HistRecord(id, std::string("T") + id[0])), 0);
    }
    // A fresh handle on the same file: no position yet.
    ASSERT_EQ(Open("pos.dat", fresh_), 0);
  }
  Block pos_{};
  Block fresh_{};
};

TEST_F(PositioningTest, EveryStatusPath) {
  // Some rows prove the position through a later step. In "next past the end keeps the place", 13
  // lands on D00004, 6 answers 9, and 7 must then give C00003, the neighbour of D00004. In "step
  // from a keyed position goes on by position", A00001 is followed by C00003, inserted right after
  // it, not by its key neighbour B00002.
  const PathCase cases[] = {
      {"equal found", {{5, 0, Key("C00003"), 0, "C00003"}}},
      {"equal not found", {{5, 0, Key("C00009"), 4}}},
      {"greater", {{8, 0, Key("B00002"), 0, "C00003"}}},
      {"greater beyond the last", {{8, 0, Key("D00004"), 9}}},
      {"at least, equal", {{9, 0, Key("B00002"), 0, "B00002"}}},
      {"at least beyond the last", {{9, 0, Key("E"), 9}}},
      {"less", {{10, 0, Key("B00002"), 0, "A00001"}}},
      {"less before the first", {{10, 0, Key("A00001"), 9}}},
      {"at most, equal", {{11, 0, Key("B00002"), 0, "B00002"}}},
      {"at most before the first", {{11, 0, Key("A"), 9}}},
      {"first and last", {{12, 0, Key(""), 0, "A00001"}, {13, 0, Key(""), 0, "D00004"}}},
      {"next without a position", {{6, 0, Key(""), 8}}},
      {"previous without a position", {{7, 0, Key(""), 8}}},
      {"next on another key", {{12, 0, Key(""), 0}, {6, 1, Key(""), 7}}},
      {"next past the end keeps the place",
       {{13, 0, Key(""), 0}, {6, 0, Key(""), 9}, {7, 0, Key(""), 0, "C00003"}}},
      {"previous past the start", {{12, 0, Key(""), 0}, {7, 0, Key(""), 9}}},
      {"next after a step", {{33, 0, Key(""), 0}, {6, 0, Key(""), 8}}},
      {"keyed after a step starts a path",
       {{33, 0, Key(""), 0}, {12, 1, Key(""), 0, "A00001"}, {6, 1, Key(""), 0, "B00002"}}},
      {"key number out of range", {{12, 5, Key(""), 6}}},
      {"key number -1", {{12, -1, Key(""), 6}}},
      {"key buffer shorter than the key", {{5, 0, "A0000", 21}}},
      {"data buffer shorter than the record", {{12, 0, Key(""), 22, "", 100}}},
      {"step first, next, previous",
       {{33, 0, Key(""), 0, "B00002"},
        {24, 0, Key(""), 0, "D00004"},
        {35, 0, Key(""), 0, "B00002"}}},
      {"step next without a position", {{24, 0, Key(""), 8}}},
      {"step previous without a position", {{35, 0, Key(""), 8}}},
      {"step next past the end", {{34, 0, Key(""), 0, "C00003"}, {24, 0, Key(""), 9}}},
      {"step previous past the start", {{33, 0, Key(""), 0}, {35, 0, Key(""), 9}}},
      {"step from a keyed position goes on by position",
       {{5, 0, Key("A00001"), 0}, {24, 0, Key(""), 0, "C00003"}}},
      {"get position without a record", {{22, 0, Key(""), 8}}},
      {"update without a record", {{3, 0, Key(""), 8}}},
      {"delete without a record", {{4, 0, Key(""), 8}}},
      {"unknown operation", {{99, 0, Key(""), 1}, {1023, 0, Key(""), 1}}},
      {"a lock bias on an operation that takes none", {{122, 0, Key(""), 1}, {426, 0, Key(""), 1}}},
      {"key only outside the gets", {{74, 0, Key(""), 1}}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case, so no position carries over from the case before.
    Block pos{};
    ASSERT_EQ(Open("pos.dat", pos), 0);
    for (const Step& step : c.steps) {
      // Update and delete go through Write, which yields just a status, so there is no record to
      // compare and the step's key and buffer are not used.
      if (step.op == 3 || step.op == 4) {
        EXPECT_EQ(Write(step.op, pos, HistRecord("A00001"), step.keyNum), step.expect);
        continue;
      }
      const Got got = Get(step.op, pos, step.keyNum, step.key, step.buffer);
      EXPECT_EQ(got.status, step.expect) << "op " << step.op;
      if (!step.id.empty()) {
        EXPECT_EQ(IdOf(got.data), step.id) << "op " << step.op;
      }
    }
    EXPECT_EQ(Close(pos), 0);
  }
}

TEST_F(PositioningTest, KeyOnlyGetsSetThePositionWithoutData) {
  Got got = Get(55, fresh_, 0, Key("C00003"));  // get equal, key only
  ASSERT_EQ(got.status, 0);
  // The data buffer must come back with its 0xEE filler untouched; a record copied into it would
  // show here.
  EXPECT_EQ(got.data, Bytes(kHistLength, 0xEE));
  EXPECT_EQ(got.dataLen, kHistLength);
  EXPECT_EQ(got.key.substr(0, 6), "C00003");
  // The plain get next has to move from C00003 to D00004, which shows that the key-only get set
  // the position.
  got = Get(6, fresh_, 0);
  EXPECT_EQ(IdOf(got.data), "D00004");
  EXPECT_EQ(Get(63, fresh_, 0).key.substr(0, 6), "D00004");  // get last, key only
}

// With B00002 deleted, the handle stands in the gap between A00001 and C00003. Calls that need a
// current record answer 8, yet next still finds C00003, and previous from there skips the gap to
// A00001.
TEST_F(PositioningTest, DeleteLeavesThePlaceForNextAndPrevious) {
  ASSERT_EQ(Get(5, fresh_, 0, Key("B00002")).status, 0);
  ASSERT_EQ(Write(4, fresh_, HistRecord("")), 0);
  EXPECT_EQ(Get(22, fresh_, 0).status, 8);  // nothing to report a position of
  EXPECT_EQ(Write(4, fresh_, HistRecord("")), 8);
  EXPECT_EQ(IdOf(Get(6, fresh_, 0).data), "C00003");
  EXPECT_EQ(IdOf(Get(7, fresh_, 0).data), "A00001");
  EXPECT_EQ(Walk(12, 6, fresh_, 0), (std::vector<std::string>{"A00001", "C00003", "D00004"}));
}

TEST_F(PositioningTest, GetDirectReturnsTheRecordAndSetsThePath) {
  ASSERT_EQ(Get(5, fresh_, 0, Key("C00003")).status, 0);
  Got position = Get(22, fresh_, 0);
  ASSERT_EQ(position.status, 0);
  EXPECT_EQ(position.dataLen, 4);

  // The four position bytes go in at the front of the data buffer, and the record comes back in
  // the same buffer. The position was read through fresh_ but is used on pos_, so it must hold
  // across handles.
  Bytes buffer(kHistLength, 0);
  std::copy_n(position.data.begin(), 4, buffer.begin());
  int16_t length = kHistLength;
  std::string key(64, ' ');
  ASSERT_EQ(Call(23, pos_, buffer, length, key, 1), 0);
  EXPECT_EQ(IdOf(buffer), "C00003");
  EXPECT_EQ(key.substr(0, 2), "TC");
  EXPECT_EQ(IdOf(Get(6, pos_, 1).data), "D00004");  // key 1 order: TA TB TC TD
  // The direct read named key 1, so the path lies on that key and a next on key 0 is refused.
  EXPECT_EQ(Get(6, pos_, 0).status, 7);

  // With the low byte first, 0x99 is position 153, which none of the four records has.
  Bytes unknown(kHistLength, 0);
  unknown[0] = 0x99;
  length = kHistLength;
  EXPECT_EQ(Call(23, pos_, unknown, length, key, 0), 43);
}

TEST_F(PositioningTest, InsertAndUpdateSetThePathOnTheWrittenRecord) {
  // TB2 sorts between TB and TC, so the next record on key 1 is C00003 only if the insert put the
  // path on the new record.
  ASSERT_EQ(Insert(fresh_, HistRecord("B00003", "TB2"), 1), 0);
  EXPECT_EQ(IdOf(Get(6, fresh_, 1).data), "C00003");  // TB2 < TC on key 1
  EXPECT_EQ(Get(6, fresh_, 0).status, 7);

  // The current record is still C00003, as the refused get did not move it. Passing key 0 switches
  // the path, so next gives D00004, although TZ is now last on key 1.
  ASSERT_EQ(Write(3, fresh_, HistRecord("C00003", "TZ"), 0), 0);  // moves to the end of key 1
  EXPECT_EQ(IdOf(Get(6, fresh_, 0).data), "D00004");
  EXPECT_EQ(Walk(13, 7, fresh_, 1),
            (std::vector<std::string>{"C00003", "D00004", "B00003", "B00002", "A00001"}));
  ASSERT_EQ(Get(5, fresh_, 0, Key("D00004")).status, 0);
  EXPECT_EQ(Write(3, fresh_, HistRecord("A00001"), 0), 5);  // would duplicate HistId
}

TEST_F(PositioningTest, WritesCheckLengthsBeforeTouchingTheFile) {
  Bytes shortRecord(kHistLength - 1, 0);
  EXPECT_EQ(Write(2, fresh_, shortRecord), 22);
  EXPECT_EQ(Insert(fresh_, HistRecord("E00005"), 5), 6);
  Bytes record = HistRecord("E00005");
  int16_t length = kHistLength;
  std::string key(5, ' ');  // shorter than HistId
  EXPECT_EQ(Call(2, fresh_, record, length, key, 0), 21);
  // Still the four records from SetUp: none of the refused inserts left one behind.
  EXPECT_EQ(Walk(12, 6, fresh_, 0).size(), 4u);
}

TEST_F(PositioningTest, ABlockThatNamesNoLiveHandleAnswersThree) {
  Block forged = pos_;
  forged[8] ^= 1;  // another process's nonce
  EXPECT_EQ(Get(12, forged, 0).status, 3);
  Block blank;
  blank.fill(' ');
  EXPECT_EQ(Get(12, blank, 0).status, 3);
  // The copy keeps the block's bytes from before the close, so it stands for a caller reusing an
  // old handle; closing it again answers 3 too.
  Block closed = pos_;
  ASSERT_EQ(Close(pos_), 0);
  EXPECT_EQ(Get(12, closed, 0).status, 3);
  EXPECT_EQ(Close(closed), 3);
}

// With no records, searches by range and moves to either end answer 9, while get equal answers 4,
// as it does for a missing key in a filled file.
TEST_F(EngineFixture, AnEmptyFileHasNothingToFind) {
  ASSERT_EQ(Create("empty.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("empty.dat", pos), 0);
  for (const int16_t op : std::vector<int16_t>{8, 9, 10, 11, 12, 13, 33, 34}) {
    EXPECT_EQ(Get(op, pos, 0, std::string(64, 'A')).status, 9) << op;
  }
  EXPECT_EQ(Get(5, pos, 0, std::string(64, 'A')).status, 4);
}

}  // namespace
}  // namespace recmgr::testing
