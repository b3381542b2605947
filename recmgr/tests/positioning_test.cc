// Every positioning status path, through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Checks the status codes and the place left behind by keyed gets, physical steps, get position,
// get direct and writes, mostly on one four-record file. A table of steps, run by one loop, covers
// the short paths; the separate tests cover what a status alone cannot show, such as which key the
// next read may follow. SetUp creates and fills the file and leaves two handles open on it. Calls
// within a test depend on their order, because each one starts from the place the previous one
// left on that handle.
struct Step {
  int16_t op;
  int16_t keyNum = 0;
  std::string key = std::string(64, ' ');
  // The exact status the call must return; a step that expects a failure is followed by further
  // steps where the case checks that the place survived.
  int16_t expect = 0;
  std::string id;  // the HistId read, when not empty
  // Size of the data buffer offered to a get. One case lowers it to 100 to get status 22, and has
  // to spell out an empty id first because the initializers are positional.
  std::size_t buffer = kHistLength;
};

// The steps of one case share a single handle, so a later step sees the position set by the
// earlier ones.
struct PathCase {
  const char* name;
  std::vector<Step> steps;
};

class PositioningTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("pos.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("pos.dat", pos_), 0);
    // The insertion order differs from the key order on purpose: by position the file reads B, D,
    // A, C, by key 0 it reads A, B, C, D. A step that followed the key, or a get that followed the
    // position, would return the wrong id. Text1 is "T" plus the first letter, so key 1 sorts the
    // records as key 0 does.
    for (const char* id : {"B00002", "D00004", "A00001", "C00003"}) {
      ASSERT_EQ(Insert(pos_, HistRecord(id, std::string("T") + id[0])), 0);
    }
    // A fresh handle on the same file: no position yet.
    ASSERT_EQ(Open("pos.dat", fresh_), 0);
  }
  Block pos_{};
  Block fresh_{};
};

TEST_P(PositioningTest, EveryStatusPath) {
  // A missed equal answers 4, while a range read that runs off either end answers 9: at least "E"
  // lies after D00004, at most "A" before A00001. Status 8 means there is no position to go on
  // from, 7 that the position belongs to another key. A 9 does not move the place: after get last
  // on D00004 and a failed next, previous still gives C00003. A step sets only a physical
  // position, so get next after it answers 8, whereas a keyed get also allows stepping: A00001 is
  // third by position, so step next gives C00003.
  const PathCase cases[] = {
      {"equal found", {{rmcall::kOpGetEqual, 0, Key("C00003"), 0, "C00003"}}},
      {"equal not found", {{rmcall::kOpGetEqual, 0, Key("C00009"), 4}}},
      {"greater", {{rmcall::kOpGetGreater, 0, Key("B00002"), 0, "C00003"}}},
      {"greater beyond the last", {{rmcall::kOpGetGreater, 0, Key("D00004"), 9}}},
      {"at least, equal", {{rmcall::kOpGetGreaterOrEqual, 0, Key("B00002"), 0, "B00002"}}},
      {"at least beyond the last", {{rmcall::kOpGetGreaterOrEqual, 0, Key("E"), 9}}},
      {"less", {{rmcall::kOpGetLess, 0, Key("B00002"), 0, "A00001"}}},
      {"less before the first", {{rmcall::kOpGetLess, 0, Key("A00001"), 9}}},
      {"at most, equal", {{rmcall::kOpGetLessOrEqual, 0, Key("B00002"), 0, "B00002"}}},
      {"at most before the first", {{rmcall::kOpGetLessOrEqual, 0, Key("A"), 9}}},
      {"first and last",
       {{rmcall::kOpGetFirst, 0, Key(""), 0, "A00001"},
        {rmcall::kOpGetLast, 0, Key(""), 0, "D00004"}}},
      {"next without a position", {{rmcall::kOpGetNext, 0, Key(""), 8}}},
      {"previous without a position", {{rmcall::kOpGetPrevious, 0, Key(""), 8}}},
      {"next on another key",
       {{rmcall::kOpGetFirst, 0, Key(""), 0}, {rmcall::kOpGetNext, 1, Key(""), 7}}},
      {"next past the end keeps the place",
       {{rmcall::kOpGetLast, 0, Key(""), 0},
        {rmcall::kOpGetNext, 0, Key(""), 9},
        {rmcall::kOpGetPrevious, 0, Key(""), 0, "C00003"}}},
      {"previous past the start",
       {{rmcall::kOpGetFirst, 0, Key(""), 0}, {rmcall::kOpGetPrevious, 0, Key(""), 9}}},
      {"next after a step",
       {{rmcall::kOpStepFirst, 0, Key(""), 0}, {rmcall::kOpGetNext, 0, Key(""), 8}}},
      {"keyed after a step starts a path",
       {{rmcall::kOpStepFirst, 0, Key(""), 0},
        {rmcall::kOpGetFirst, 1, Key(""), 0, "A00001"},
        {rmcall::kOpGetNext, 1, Key(""), 0, "B00002"}}},
      {"key number out of range", {{rmcall::kOpGetFirst, 5, Key(""), 6}}},
      {"key number -1", {{rmcall::kOpGetFirst, -1, Key(""), 6}}},
      {"key buffer shorter than the key", {{rmcall::kOpGetEqual, 0, "A0000", 21}}},
      {"data buffer shorter than the record", {{rmcall::kOpGetFirst, 0, Key(""), 22, "", 100}}},
      {"step first, next, previous",
       {{rmcall::kOpStepFirst, 0, Key(""), 0, "B00002"},
        {rmcall::kOpStepNext, 0, Key(""), 0, "D00004"},
        {rmcall::kOpStepPrevious, 0, Key(""), 0, "B00002"}}},
      {"step next without a position", {{rmcall::kOpStepNext, 0, Key(""), 8}}},
      {"step previous without a position", {{rmcall::kOpStepPrevious, 0, Key(""), 8}}},
      {"step next past the end",
       {{rmcall::kOpStepLast, 0, Key(""), 0, "C00003"}, {rmcall::kOpStepNext, 0, Key(""), 9}}},
      {"step previous past the start",
       {{rmcall::kOpStepFirst, 0, Key(""), 0}, {rmcall::kOpStepPrevious, 0, Key(""), 9}}},
      {"step from a keyed position goes on by position",
       {{rmcall::kOpGetEqual, 0, Key("A00001"), 0},
        {rmcall::kOpStepNext, 0, Key(""), 0, "C00003"}}},
      {"get position without a record", {{rmcall::kOpGetPosition, 0, Key(""), 8}}},
      {"update without a record", {{rmcall::kOpUpdate, 0, Key(""), 8}}},
      {"delete without a record", {{rmcall::kOpDelete, 0, Key(""), 8}}},
      {"unknown operation", {{99, 0, Key(""), 1}, {rmcall::kOpUnknownLock, 0, Key(""), 1}}},
      {"a lock bias on an operation that takes none", {{122, 0, Key(""), 1}, {426, 0, Key(""), 1}}},
      {"key only outside the gets", {{74, 0, Key(""), 1}}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own handle, so no position leaks in from the case before; the "without a
    // position" cases depend on that.
    Block pos{};
    ASSERT_EQ(Open("pos.dat", pos), 0);
    for (const Step& step : c.steps) {
      // Update and delete go through Write, which takes a record to send; the step's key, buffer
      // and id are not used on this branch.
      if (step.op == 3 || step.op == 4) {
        EXPECT_EQ(Write(step.op, pos, HistRecord("A00001"), step.keyNum), step.expect);
        continue;
      }
      const Got got = Get(step.op, pos, step.keyNum, step.key, step.buffer);
      EXPECT_EQ(got.status, step.expect) << "op " << step.op;
      // Failing steps, and those that only set up a position, leave id empty and are checked by
      // status alone.
      if (!step.id.empty()) {
        EXPECT_EQ(IdOf(got.data), step.id) << "op " << step.op;
      }
    }
    EXPECT_EQ(Close(pos), 0);
  }
}

TEST_P(PositioningTest, KeyOnlyGetsSetThePositionWithoutData) {
  Got got = Get(rmcall::kOpGetEqual + rmcall::kBiasKeyOnly, fresh_, 0,
                Key("C00003"));  // get equal, key only
  ASSERT_EQ(got.status, 0);
  // The data buffer must come back holding nothing but the 0xEE fill, which shows that no record
  // byte was written to it; only the key buffer carries a result.
  EXPECT_EQ(got.data, Bytes(kHistLength, 0xEE));
  EXPECT_EQ(got.dataLen, kHistLength);
  EXPECT_EQ(got.key.substr(0, 6), "C00003");
  // The plain get next proves that the key-only read set a real position: it goes on from C00003
  // to D00004.
  got = Get(rmcall::kOpGetNext, fresh_, 0);
  EXPECT_EQ(IdOf(got.data), "D00004");
  EXPECT_EQ(Get(rmcall::kOpGetLast + rmcall::kBiasKeyOnly, fresh_, 0).key.substr(0, 6),
            "D00004");  // get last, key only
}

TEST_P(PositioningTest, DeleteLeavesThePlaceForNextAndPrevious) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual, fresh_, 0, Key("B00002")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpDelete, fresh_, HistRecord("")), 0);
  EXPECT_EQ(Get(rmcall::kOpGetPosition, fresh_, 0).status, 8);  // nothing to report a position of
  EXPECT_EQ(Write(rmcall::kOpDelete, fresh_, HistRecord("")), 8);
  // The deleted B00002 still marks a place between A00001 and C00003, so next finds C00003. That
  // read moves the position, so the previous below starts from C00003 and passes over the gap to
  // A00001.
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetNext, fresh_, 0).data), "C00003");
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetPrevious, fresh_, 0).data), "A00001");
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, fresh_, 0),
            (std::vector<std::string>{"A00001", "C00003", "D00004"}));
}

TEST_P(PositioningTest, GetDirectReturnsTheRecordAndSetsThePath) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual, fresh_, 0, Key("C00003")).status, 0);
  Got position = Get(rmcall::kOpGetPosition, fresh_, 0);
  ASSERT_EQ(position.status, 0);
  EXPECT_EQ(position.dataLen, 4);

  Bytes buffer(kHistLength, 0);
  // Get direct takes the four-byte position at the start of the data buffer, which the record then
  // overwrites. The position was read through fresh_ and is used through pos_, so it must hold
  // across handles.
  std::copy_n(position.data.begin(), 4, buffer.begin());
  int16_t length = kHistLength;
  std::string key(64, ' ');
  ASSERT_EQ(Call(rmcall::kOpGetDirect, pos_, buffer, length, key, 1), 0);
  EXPECT_EQ(IdOf(buffer), "C00003");
  // The call named key 1, so the key buffer receives the Text1 value and the path now runs along
  // key 1; that is why get next on key 0 answers 7 below.
  EXPECT_EQ(key.substr(0, 2), "TC");
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetNext, pos_, 1).data), "D00004");  // key 1 order: TA TB TC TD
  EXPECT_EQ(Get(rmcall::kOpGetNext, pos_, 0).status, 7);

  Bytes unknown(kHistLength, 0);
  // With the least significant byte first this is position 153, far beyond the four records in the
  // file.
  unknown[0] = 0x99;
  length = kHistLength;
  EXPECT_EQ(Call(rmcall::kOpGetDirect, pos_, unknown, length, key, 0), 43);
}

TEST_P(PositioningTest, InsertAndUpdateSetThePathOnTheWrittenRecord) {
  // The insert names key 1, so the new record becomes the current one on that key, between TB and
  // TC.
  ASSERT_EQ(Insert(fresh_, HistRecord("B00003", "TB2"), 1), 0);
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetNext, fresh_, 1).data), "C00003");  // TB2 < TC on key 1
  EXPECT_EQ(Get(rmcall::kOpGetNext, fresh_, 0).status, 7);

  // The refused get next on key 0 left C00003 current, so this updates C00003. Naming key 0 moves
  // the path to that key, where the next record is D00004 although TZ now sorts last on key 1.
  ASSERT_EQ(Write(rmcall::kOpUpdate, fresh_, HistRecord("C00003", "TZ"), 0),
            0);  // moves to the end of key 1
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetNext, fresh_, 0).data), "D00004");
  EXPECT_EQ(Walk(rmcall::kOpGetLast, rmcall::kOpGetPrevious, fresh_, 1),
            (std::vector<std::string>{"C00003", "D00004", "B00003", "B00002", "A00001"}));
  ASSERT_EQ(Get(rmcall::kOpGetEqual, fresh_, 0, Key("D00004")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, fresh_, HistRecord("A00001"), 0),
            5);  // would duplicate HistId
}

TEST_P(PositioningTest, WritesCheckLengthsBeforeTouchingTheFile) {
  // One byte short of the record length is enough for 22.
  Bytes shortRecord(kHistLength - 1, 0);
  EXPECT_EQ(Write(rmcall::kOpInsert, fresh_, shortRecord), 22);
  // Key numbers run from 0 to 4 in this file, so 5 is the first one out of range.
  EXPECT_EQ(Insert(fresh_, HistRecord("E00005"), 5), 6);
  Bytes record = HistRecord("E00005");
  int16_t length = kHistLength;
  std::string key(5, ' ');  // shorter than HistId
  EXPECT_EQ(Call(rmcall::kOpInsert, fresh_, record, length, key, 0), 21);
  // Four records, as after SetUp, show that none of the three refused inserts left a record
  // behind.
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, fresh_, 0).size(), 4u);
}

TEST_P(PositioningTest, ABlockThatNamesNoLiveHandleAnswersThree) {
  Block forged = pos_;
  forged[8] ^= 1;  // another process's nonce
  EXPECT_EQ(Get(rmcall::kOpGetFirst, forged, 0).status, 3);
  Block blank;
  blank.fill(' ');
  EXPECT_EQ(Get(rmcall::kOpGetFirst, blank, 0).status, 3);
  // Copied before the close, so it keeps the bytes of a block that was valid, whatever Close does
  // to pos_.
  Block closed = pos_;
  ASSERT_EQ(Close(pos_), 0);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, closed, 0).status, 3);
  EXPECT_EQ(Close(closed), 3);
}

TEST_P(PositioningTest, AnEmptyFileHasNothingToFind) {
  ASSERT_EQ(Create("empty.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("empty.dat", pos), 0);
  // The range gets, get first and last, and step first and last: with no records, each one runs
  // off the end at once. Get equal is apart because a missed exact match answers 4.
  for (const int16_t op : std::vector<int16_t>{8, 9, 10, 11, 12, 13, 33, 34}) {
    EXPECT_EQ(Get(op, pos, 0, std::string(64, 'A')).status, 9) << op;
  }
  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, std::string(64, 'A')).status, 4);
}

// The TEST_P bodies above run only through this instantiation, which supplies their store
// parameter.
INSTANTIATE_ON_BOTH_STORES(PositioningTest);

}  // namespace
}  // namespace recmgr::testing
