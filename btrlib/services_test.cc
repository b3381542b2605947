/*
 * Checks the service operations, both those that name no file and those that work on one open
 * file, through the calls recorded by rm. Engine services send a blank position block and keep a
 * data length per routine, while file services send the block of the slot they find. Several tests
 * plant values in the private state, run a service and then check which of them changed. BtrStatus
 * is often set back to 0 between calls so that the status seen belongs to the latest one. Many
 * routines keep values from one call to the next, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "btrlib/internal/private_state.h"
#include "btrlib/library_test_fixture.h"

namespace {

using btrlib::detail::Private;

// The position block expected from services that name no file.
const std::string kBlankBlock(128, ' ');

class ServicesTest : public LibraryTest {
 protected:
  // Returns a reference, so tests can both plant a definition and see whether a service used it
  // up.
  static std::string& Spec() { return Private().SpecBuffer; }
};

// Engine services with no arguments, as one table.
struct PlainEngineService {
  const char* name;
  void (*call)();
  int16_t op;
};
const PlainEngineService kPlainEngineServices[] = {
    {"begin", BtrBeginTran, 19},
    {"end", BtrEndTran, 20},
    {"abort", BtrAbortTran, 21},
    {"stop", BtrStop, 25},
};

TEST_F(ServicesTest, PlainEngineServicesPassACopyOfTheDefinitionAndTheirOwnLength) {
  for (const PlainEngineService& s : kPlainEngineServices) {
    SCOPED_TRACE(s.name);
    // Drops the lengths kept by earlier calls, so that the first call of each service starts from
    // 0 as expected below.
    btrlib::ResetForTesting();
    rm.Clear();
    Spec() = "DEF";
    // Neither 7 nor 11 may change, since engine services look up no file and do not record a last
    // length.
    Private().CurSlot = 7;
    Private().LastDataLen = 11;
    // The length the record manager hands back goes out with the next call of the same routine.
    rm.Script({.status = 37, .dataLen = 5, .pos = "XYZ"});
    s.call();
    EXPECT_EQ(BtrStatus, 37) << "the record manager's status, never 3";
    s.call();
    ASSERT_EQ(rm.calls().size(), 2u);
    EXPECT_EQ(rm.calls()[0].dataLen, 0);
    const rmcall::RecordedCall& c = rm.last();
    EXPECT_EQ(c.op, s.op);
    EXPECT_EQ(c.pos, kBlankBlock) << "a fresh block at every call";
    EXPECT_EQ(c.dataSize, 768u);
    EXPECT_EQ(c.dataLen, 5);
    // The first answer set the kept length to 5, so five bytes of WorkBuffer are recorded: the
    // three of the definition and two blanks.
    EXPECT_EQ(c.data, "DEF  ");
    EXPECT_EQ(c.key, "");
    EXPECT_EQ(c.keyNum, 0);
    EXPECT_EQ(Spec(), "DEF");
    EXPECT_EQ(Private().CurSlot, 7);
    EXPECT_EQ(Private().LastDataLen, 11);
  }
}

// The 9 handed back to BtrBeginTran must not leak into BtrEndTran, which still sends 0, but must
// return with the next BtrBeginTran. This holds because each routine has working values of its own
// type.
TEST_F(ServicesTest, EachEngineServiceKeepsItsOwnDataLength) {
  rm.Script({.status = 0, .dataLen = 9});
  BtrBeginTran();
  BtrEndTran();
  BtrBeginTran();
  ASSERT_EQ(rm.calls().size(), 3u);
  EXPECT_EQ(rm.calls()[1].dataLen, 0);
  EXPECT_EQ(rm.calls()[2].dataLen, 9);
}

TEST_F(ServicesTest, EngineServicesWithoutARecordManagerAnswer20) {
  rmcall::Install(nullptr);
  for (const PlainEngineService& s : kPlainEngineServices) {
    // Cleared before each call, so a 20 left by the previous service cannot pass for this one's
    // answer.
    BtrStatus = 0;
    s.call();
    EXPECT_EQ(BtrStatus, 20) << s.name;
  }
  std::string dir;
  BtrGetDir(0, dir);
  EXPECT_EQ(BtrStatus, 20);
  BtrStatus = 0;
  BtrReset(0, 1);
  EXPECT_EQ(BtrStatus, 20);
  rmcall::Install(&rm);
}

// The caller's own string is normalised in place and then used as the key: outer blanks go,
// letters become upper case and one trailing blank is added.
TEST_F(ServicesTest, SetDirNormalisesThePathAndPassesItAsKey) {
  Spec() = "S";
  std::string path = "  c:\\data  ";
  rm.Script({.status = 35});
  BtrSetDir(path);
  EXPECT_EQ(path, "C:\\DATA ");
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().op, 17);
  EXPECT_EQ(rm.last().key, "C:\\DATA ");
  EXPECT_EQ(rm.last().keyNum, 0);
  EXPECT_EQ(rm.last().pos, kBlankBlock);
  EXPECT_EQ(BtrStatus, 35);
}

// The old content is replaced by 65 blanks before the call, and the answer overwrites only the
// front: 5 characters of path plus 60 blanks.
TEST_F(ServicesTest, GetDirAlwaysLeaves65Bytes) {
  std::string dir = "old";
  rm.Script({.status = 0, .key = "\\WORK"});
  BtrGetDir(3, dir);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().op, 18);
  EXPECT_EQ(rm.last().key, std::string(65, ' '));
  EXPECT_EQ(rm.last().keyNum, 3) << "the drive";
  EXPECT_EQ(dir, "\\WORK" + std::string(60, ' '));
}

TEST_F(ServicesTest, ResetSendsTheConnectionLowByteFirstAndWorkBufferUnfilled) {
  struct Case {
    int16_t connection;
    std::string key;
  };
  // 258 is 0x0102 and goes out as bytes 02 01; -2 is 0xFFFE and goes out as FE FF. Zero needs an
  // explicit length of 2, as a plain literal would end at its first NUL.
  const Case cases[] = {{258, "\x02\x01"}, {-2, "\xFE\xFF"}, {0, std::string(2, '\0')}};
  for (const Case& c : cases) {
    rm.Clear();
    BtrReset(-1, c.connection);
    ASSERT_EQ(rm.calls().size(), 1u);
    EXPECT_EQ(rm.last().op, 28);
    EXPECT_EQ(rm.last().key, c.key) << c.connection;
    EXPECT_EQ(rm.last().keyNum, 255);
    EXPECT_EQ(rm.last().pos, kBlankBlock);
  }

  // What an earlier service left in WorkBuffer goes out as it is.
  rm.Script({.status = 0, .dataLen = 4});
  BtrReset(0, 1);
  // The reset above was handed back a length of 4. BtrBeginTran then copies "OLDSPEC" into
  // WorkBuffer, while the second reset ignores "NEW" and sends the first 4 bytes it finds there.
  Spec() = "OLDSPEC";
  BtrBeginTran();
  Spec() = "NEW";
  BtrReset(0, 1);
  EXPECT_EQ(rm.last().data, "OLDS");
}

// Unlike the other engine services, this one sets its length again before each call, so the 2
// handed back by the first call does not go out with the second.
TEST_F(ServicesTest, VersionPassesLength5AtEveryCall) {
  std::array<uint8_t, 8> buffer{};
  rm.Script({.status = 0, .dataLen = 2, .data = "6.15 "});
  BtrVersion(buffer);
  BtrVersion(buffer);
  ASSERT_EQ(rm.calls().size(), 2u);
  for (const rmcall::RecordedCall& c : rm.calls()) {
    EXPECT_EQ(c.op, 26);
    EXPECT_EQ(c.dataLen, 5);
    EXPECT_EQ(c.dataSize, 8u) << "the caller's buffer";
    EXPECT_EQ(c.key, "");
    EXPECT_EQ(c.keyNum, 0);
    EXPECT_EQ(c.pos, kBlankBlock);
  }
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "6.15 ");

  rm.Clear();
  // One byte less than the fixed length of 5, which is enough for a refusal with 22 before any
  // call.
  std::array<uint8_t, 4> tooSmall{};
  BtrVersion(tooSmall);
  EXPECT_EQ(BtrStatus, 22);
  EXPECT_TRUE(rm.calls().empty());
}

// The three file services that go through the generic operation.
struct OpService {
  // All three are called with a file and a path so that one loop can run them; only extend uses
  // the path.
  const char* name;
  void (*call)(std::string& file, std::string& path);
  int16_t op;
  std::string key;
  uint8_t keyNum;
};
// BtrExtend is given key number -1, which is recorded as the unsigned byte 255.
const OpService kOpServices[] = {
    {"clear owner", [](std::string& f, std::string&) { BtrClearOwner(f); }, 30, "", 0},
    {"drop index", [](std::string& f, std::string&) { BtrDropIndex(f, 2); }, 32, "", 2},
    {"extend", [](std::string& f, std::string& p) { BtrExtend(f, -1, p); }, 16, "D:\\EXT.DAT ",
     255},
};

TEST_F(ServicesTest, ClearOwnerDropIndexAndExtendGoThroughTheGenericOperation) {
  for (const OpService& s : kOpServices) {
    SCOPED_TRACE(s.name);
    btrlib::ResetForTesting();
    rm.Clear();
    // A record length well past the four-byte cell still reaches the record manager.
    Occupy(2, "HIST.DAT ", 4000, 'p');
    std::string file = " hist.dat", path = "  d:\\ext.dat ";
    rm.Script({.status = 0, .dataLen = 17});
    s.call(file, path);
    ASSERT_EQ(rm.calls().size(), 1u);
    const rmcall::RecordedCall& c = rm.last();
    EXPECT_EQ(c.op, s.op);
    EXPECT_EQ(c.dataLen, 4000);
    // The data buffer belongs to the library and may be larger than the record, so only its
    // minimum size is checked.
    EXPECT_GE(c.dataSize, 4000u);
    EXPECT_EQ(c.key, s.key);
    EXPECT_EQ(c.keyNum, s.keyNum);
    EXPECT_EQ(c.pos, std::string(128, 'p'));
    EXPECT_EQ(BtrStatus, 0);
    EXPECT_EQ(file, "HIST.DAT ");
    EXPECT_EQ(Private().CurSlot, 2);
    EXPECT_EQ(Private().LastDataLen, 17);
  }
}

// Status 3 leaves the last length alone, but the file name is normalised all the same. Operation
// 16 is extend, which normalises its path before it looks for the file; the other two ignore the
// path.
TEST_F(ServicesTest, OpServicesOnAFileNotOpenAnswer3) {
  for (const OpService& s : kOpServices) {
    SCOPED_TRACE(s.name);
    rm.Clear();
    Private().LastDataLen = 6;
    std::string file = "none", path = " d:\\ext.dat";
    s.call(file, path);
    EXPECT_EQ(BtrStatus, 3);
    EXPECT_TRUE(rm.calls().empty());
    EXPECT_EQ(file, "NONE ");
    EXPECT_EQ(path, s.op == 16 ? "D:\\EXT.DAT " : " d:\\ext.dat")
        << "extend normalises its path all the same";
    EXPECT_EQ(Private().LastDataLen, 6);
  }
}

// The flags are compared with exactly -1 and 0. Any other value, as in 1/0 or -1/5, fits none of
// the four pairs and falls back to mode 0. The mode travels in the key number.
TEST_F(ServicesTest, SetOwnerAccessModeFromTheTwoFlags) {
  struct Case {
    int16_t first, second;
    uint8_t mode;
  };
  const Case cases[] = {{-1, 0, 0}, {0, 0, 1},  {-1, -1, 2}, {0, -1, 3},
                        {1, 0, 0},  {-1, 5, 0}, {1, 1, 0}};
  Occupy(1, "F ", 10, 'p');
  for (const Case& c : cases) {
    rm.Clear();
    std::string file = "f", owner = "pw";
    BtrSetOwner(file, c.first, c.second, owner);
    ASSERT_EQ(rm.calls().size(), 1u);
    EXPECT_EQ(rm.last().keyNum, c.mode) << c.first << "/" << c.second;
  }
}

TEST_F(ServicesTest, SetOwnerTrimsTheNameAndPassesItAsDataAndKey) {
  struct Case {
    std::string in, out;
  };
  // Blanks are cut at both ends but kept inside, and a NUL is added only if the name does not
  // already end in one. "  abc  " therefore becomes 4 bytes. A blank or empty name becomes nine
  // blanks with no NUL.
  const Case cases[] = {
      {"  abc  ", std::string("abc\0", 4)},
      {std::string("abc\0", 4), std::string("abc\0", 4)},
      {"a b", std::string("a b\0", 4)},
      {"   ", std::string(9, ' ')},
      {"", std::string(9, ' ')},
  };
  Occupy(5, "F ", 10, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    rm.Clear();
    std::string file = "f", owner = c.in;
    BtrSetOwner(file, 0, 0, owner);
    EXPECT_EQ(owner, c.out);
    ASSERT_EQ(rm.calls().size(), 1u);
    const rmcall::RecordedCall& call = rm.last();
    EXPECT_EQ(call.op, 29);
    EXPECT_EQ(call.dataLen, static_cast<int16_t>(c.out.size()));
    EXPECT_EQ(call.dataSize, 768u);
    EXPECT_EQ(call.data, c.out);
    EXPECT_EQ(call.key, c.out);
    EXPECT_EQ(call.pos, std::string(128, 'q'));
  }
}

// These three services look for the file before they touch anything else, so owner, key, length
// and definition stay as the caller left them. BtrAddIndex in particular must not use up the
// definition here.
TEST_F(ServicesTest, FileServicesOnAFileNotOpenLeaveTheCallersValues) {
  Spec() = "DEF";
  std::string file = "x", owner = " pw ", key = "k";
  std::array<uint8_t, 4> buffer{};
  int16_t dataLen = 4;
  BtrSetOwner(file, 0, 0, owner);
  EXPECT_EQ(BtrStatus, 3);
  BtrStatus = 0;
  BtrStat(file, buffer, dataLen, key);
  EXPECT_EQ(BtrStatus, 3);
  BtrStatus = 0;
  BtrAddIndex(file);
  EXPECT_EQ(BtrStatus, 3);
  EXPECT_TRUE(rm.calls().empty());
  EXPECT_EQ(owner, " pw ");
  EXPECT_EQ(key, "k");
  EXPECT_EQ(dataLen, 4);
  EXPECT_EQ(Spec(), "DEF");
}

// The length belongs to the caller and works both ways: 40 goes in and 33 comes back in the same
// variable. The old key is replaced by 64 blanks, so "EXT" ends up followed by 61 of them.
TEST_F(ServicesTest, StatPasses64BlanksAndTheCallersBufferAndLength) {
  Occupy(1, "F ", 10, 'p');
  std::string file = "f", key = "old";
  std::array<uint8_t, 40> buffer{};
  int16_t dataLen = 40;
  rm.Script({.status = 0, .dataLen = 33, .data = "STATS", .key = "EXT"});
  BtrStat(file, buffer, dataLen, key);
  ASSERT_EQ(rm.calls().size(), 1u);
  const rmcall::RecordedCall& c = rm.last();
  EXPECT_EQ(c.op, 15);
  EXPECT_EQ(c.dataLen, 40);
  EXPECT_EQ(c.dataSize, 40u);
  EXPECT_EQ(c.key, std::string(64, ' '));
  EXPECT_EQ(c.keyNum, 0);
  EXPECT_EQ(c.pos, std::string(128, 'p'));
  EXPECT_EQ(dataLen, 33);
  EXPECT_EQ(key, "EXT" + std::string(61, ' '));
  EXPECT_EQ(buffer[0], 'S');
}

TEST_F(ServicesTest, AddIndexHandsOverTheDefinitionAndUsesItUp) {
  struct Case {
    const char* what;
    std::size_t specSize;
    // The scripted answer; the status field below is what BtrStatus must show. They differ in the
    // last case, where 22 comes from the library because 769 bytes do not fit into the 768 of
    // WorkBuffer.
    int16_t answer;
    std::size_t calls;
    int16_t status;
  };
  const Case cases[] = {
      {"accepted", 16, 0, 1, 0},
      {"refused", 16, 27, 1, 27},
      {"exactly the size of WorkBuffer", 768, 0, 1, 0},
      {"longer than WorkBuffer", 769, 0, 0, 22},
  };
  Occupy(3, "F ", 10, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rm.Clear();
    Spec() = std::string(c.specSize, 's');
    rm.Script({.status = c.answer});
    std::string file = "f";
    BtrAddIndex(file);
    EXPECT_EQ(BtrStatus, c.status);
    // Empty in each case, even after a refusal: once the file is found open, a caller who wants to
    // try again has to build the definition anew.
    EXPECT_EQ(Spec(), "");
    ASSERT_EQ(rm.calls().size(), c.calls);
    // Without a recorded call there is nothing for last() to return.
    if (c.calls == 0) continue;
    const rmcall::RecordedCall& call = rm.last();
    EXPECT_EQ(call.op, 31);
    EXPECT_EQ(call.dataLen, static_cast<int16_t>(c.specSize));
    EXPECT_EQ(call.data, std::string(c.specSize, 's'));
    EXPECT_EQ(call.key, "");
    EXPECT_EQ(call.keyNum, 0);
    EXPECT_EQ(call.pos, std::string(128, 'p'));
  }
}

TEST_F(ServicesTest, OnlyTheGenericOperationServicesChangeTheLastDataLength) {
  Occupy(1, "F ", 10, 'p');
  // Each unscripted call is answered with length 1, so a service that recorded it would turn the 6
  // below into 1.
  rm.SetFallback({.status = 0, .dataLen = 1});
  Private().LastDataLen = 6;
  std::string file = "f", owner = "pw", key, dir, path = "c:";
  std::array<uint8_t, 10> buffer{};
  int16_t dataLen = 10;
  BtrSetOwner(file, 0, 0, owner);
  BtrStat(file, buffer, dataLen, key);
  BtrAddIndex(file);
  for (const PlainEngineService& s : kPlainEngineServices) s.call();
  BtrSetDir(path);
  BtrGetDir(0, dir);
  BtrReset(0, 0);
  BtrVersion(buffer);
  EXPECT_EQ(Private().LastDataLen, 6);
  // The contrast to the calls above: clearing the owner goes through BtrOp, which records the
  // length handed back.
  BtrClearOwner(file);
  EXPECT_EQ(Private().LastDataLen, 1);
}

}  // namespace
