/*
 * Checks how keyed retrieval turns an operation keyword and a lock keyword into one operation
 * code, and what BtrGet does with the caller's buffers. Codes are observed in two ways: through
 * BtrGet and the call recorded by rm, or directly on the variable that BtrLockBias changes. The
 * expected codes are written as plain numbers, so a changed constant in the library shows up as a
 * failure here. The later tests cover the values handed back and the refusals that stop a call
 * before it reaches the record manager.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "btrlib/library_test_fixture.h"

namespace {

class RetrievalTest : public LibraryTest {
 protected:
  // Issues BtrGet on an open file and returns the code that reached the record manager.
  int16_t CodeFor(const std::string& op, const std::string& lock) {
    // As long as the record length given in SetUp; a shorter buffer would be refused and no code
    // would be recorded.
    std::array<uint8_t, 8> data{};
    std::string file = "f", key(4, ' ');
    rm.Clear();
    BtrGet(file, 0, data, key, lock, op);
    EXPECT_EQ(rm.calls().size(), 1u) << op << "/" << lock;
    // The expectation above does not stop the function, so an empty list needs its own answer
    // before last() is used; -1 matches none of the expected codes.
    return rm.calls().empty() ? int16_t{-1} : rm.last().op;
  }

  void SetUp() override { Occupy(1, "F ", 8); }
};

// Only the letters A to Z change, so keywords such as ">=" come back as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every second letter lower-cased: "NEXTX" -> "NeXtX".
std::string Mixed(std::string text) {
  // Starts at the second character, so a keyword of one character is left alone.
  for (std::size_t i = 1; i < text.size(); i += 2) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
  return text;
}

// The number is an operation code in the operation table and a bias in the lock table.
struct Spelling {
  std::string keyword;
  int16_t code;
};

TEST_F(RetrievalTest, EveryOperationKeywordInAnyCaseSelectsItsCode) {
  const std::vector<Spelling> table = {
      {"EQ", 5},     {"=", 5},     {"GT", 8},  {">", 8},    {"GE", 9},  {">=", 9},
      {"LT", 10},    {"<", 10},    {"LE", 11}, {"<=", 11},  {"LO", 12}, {"LOW", 12},
      {"HI", 13},    {"HIGH", 13}, {"NX", 6},  {"NEXT", 6}, {"NXT", 6}, {"NXX", 36},
      {"NEXTX", 36}, {"NXTX", 36}, {"PV", 7},  {"PREV", 7}, {"PRV", 7}, {"PVX", 37},
      {"PREVX", 37}, {"PRVX", 37},
  };
  for (const Spelling& s : table) {
    for (const std::string& spelt :
         {s.keyword, Lower(s.keyword), Mixed(Lower(s.keyword)), Mixed(s.keyword)}) {
      EXPECT_EQ(CodeFor(spelt, ""), s.code) << spelt;
    }
  }
}

TEST_F(RetrievalTest, AnyOtherOperationKeywordIsGetEqual) {
  // Folding neither trims blanks nor shortens text, and the lookup compares whole strings. The
  // last entry gives its length explicitly so that the NUL stays in and makes it differ from "NX".
  const std::vector<std::string> others = {
      "", " NX", "NX ", "N X", "FIRST", "NEX", "NEXTXX", "=>", "\xe4q", std::string("NX\0", 3),
  };
  for (const std::string& op : others) EXPECT_EQ(CodeFor(op, ""), 5) << op;
}

// A bias is added to whatever the variable holds: 24 plus 300 for "MultWait" is 324, and 100 more
// for "wait" makes 424. At the top of the range 32767 + 100 wraps to -32669, which is INT16_MIN +
// 99.
TEST_F(RetrievalTest, LockBiasAddsTheBiasOfEachKeywordInAnyCase) {
  const std::vector<Spelling> table = {
      {"WAIT", 100}, {"NOWAIT", 200}, {"MULTWAIT", 300}, {"MULTNOWAIT", 400}, {"KEY", 50},
  };
  for (const Spelling& s : table) {
    for (const std::string& spelt : {s.keyword, Lower(s.keyword), Mixed(Lower(s.keyword))}) {
      int16_t code = 24;
      BtrLockBias(spelt, code);
      EXPECT_EQ(code, 24 + s.code) << spelt;
    }
  }
  int16_t code = 24;
  BtrLockBias("", code);
  EXPECT_EQ(code, 24) << "the empty keyword asks for no lock";
  BtrLockBias("MultWait", code);
  BtrLockBias("wait", code);
  EXPECT_EQ(code, 424) << "each call adds its bias again";
  code = INT16_MAX;
  BtrLockBias("WAIT", code);
  EXPECT_EQ(code, static_cast<int16_t>(INT16_MIN + 99)) << "16-bit addition wraps";
}

TEST_F(RetrievalTest, AnUnlistedLockKeywordReplacesAnyCodeBy1023) {
  // Two keywords in one string do not combine, so "KEY NOWAIT" is unlisted. A string holding one
  // NUL is not empty and therefore does not count as asking for no lock.
  const std::vector<std::string> unlisted = {
      "WAIT ", " WAIT", "LOCK", "KEYWAIT", "KEY NOWAIT", "MULTIWAIT", "W", std::string("\0", 1),
  };
  for (const std::string& lock : unlisted) {
    // Starting codes of either sign and at the limit show that 1023 is assigned, not added.
    for (const int16_t start : std::array<int16_t, 4>{5, -7, 1023, INT16_MAX}) {
      int16_t code = start;
      BtrLockBias(lock, code);
      EXPECT_EQ(code, 1023) << lock << " on " << start;
    }
  }
}

TEST_F(RetrievalTest, LockBiasTouchesNothingButTheCode) {
  std::array<uint8_t, 8> data{};
  std::string file = "f", key;
  rm.Script({.status = 9, .dataLen = 3});
  // Puts known values in the shared state first, so that any change made by BtrLockBias would be
  // visible below.
  BtrOp(6, data, file, key, 0);  // BtrStatus 9, LastDataLen 3, CurSlot 1
  for (const std::string lock : {"WAIT", "", "LOCK"}) {
    int16_t code = 6;
    BtrLockBias(lock, code);
  }
  EXPECT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(BtrStatus, 9);
  int16_t slot = 0, recLen = 0, last = 0;
  std::string name;
  BtrSlotInfo(slot, name, recLen, last);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(last, 3);
}

// The operation is chosen first and the lock applied to the result. "PVX" with "MULTWAIT" is 37 +
// 300 = 337, and "junk" falls back to 5 before "Wait" makes it 105. An unlisted lock wins over any
// operation and gives 1023.
TEST_F(RetrievalTest, OperationAndLockKeywordsCombineIntoOneCode) {
  struct Case {
    std::string op, lock;
    int16_t code;
  };
  const Case cases[] = {
      {"LO", "", 12},
      {"nx", "nowait", 206},
      {"EQ", "KEY", 55},
      {"PVX", "MULTWAIT", 337},
      {"NEXT", "LOCK", 1023},
      {"junk", "Wait", 105},
      {"hi", "MULTNOWAIT", 413},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFor(c.op, c.lock), c.code) << c.op << "/" << c.lock;
}

TEST_F(RetrievalTest, GetPassesTheCallersBuffersAndKeepsTheLengthHandedBack) {
  Occupy(4, "OUPSHIST.DAT ", 6, 'p');
  std::array<uint8_t, 10> data{};
  // The key is longer than the five bytes handed back, so the check on it shows that the remaining
  // 25 blanks survive.
  std::string file = "  oUpsHist.dat", key(30, ' ');
  const std::string op = "nx", lock = "";
  rm.Script({.status = 0, .dataLen = 5, .data = "A0001", .key = "A0001"});
  BtrGet(file, -1, data, key, lock, op);
  ASSERT_EQ(rm.calls().size(), 1u);
  const rmcall::RecordedCall& call = rm.last();
  EXPECT_EQ(call.op, 6);
  EXPECT_EQ(call.keyNum, 255);
  EXPECT_EQ(call.dataLen, 6) << "the stored record length";
  EXPECT_EQ(call.dataSize, 10u) << "the caller's buffer as it is";
  EXPECT_EQ(call.key, std::string(30, ' '));
  EXPECT_EQ(call.pos, std::string(128, 'p'));
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(file, "OUPSHIST.DAT ");
  EXPECT_EQ(key, "A0001" + std::string(25, ' '));
  EXPECT_EQ(std::string(data.begin(), data.begin() + 5), "A0001");
  EXPECT_EQ(LastDataLen(), 5);
  EXPECT_EQ(op, "nx");
  EXPECT_EQ(lock, "");
}

// A refusal by the record manager differs from one by the library: the call was made, so its
// length of 0 is kept along with status 4.
TEST_F(RetrievalTest, ARefusedGetKeepsTheStatusAndTheLengthHandedBack) {
  std::array<uint8_t, 8> data{};
  std::string file = "f", key(4, ' ');
  rm.Script({.status = 4, .dataLen = 0});
  BtrGet(file, 0, data, key, "", "EQ");
  EXPECT_EQ(BtrStatus, 4);
  EXPECT_EQ(LastDataLen(), 0);
}

TEST_F(RetrievalTest, GetOnAFileNotOpenAnswers3WithoutACall) {
  std::array<uint8_t, 8> data{};
  std::string file = "f", key(4, ' ');
  rm.Script({.status = 0, .dataLen = 7});
  BtrGet(file, 0, data, key, "", "LO");  // LastDataLen 7
  // "LOCK" turns the code into 1023, yet the answer is still 3, because the file is found not to
  // be open before any code is sent.
  for (const std::string lock : {"", "LOCK"}) {
    std::string other = " other ";
    data.fill(9);
    BtrGet(other, 0, data, key, lock, "NX");
    EXPECT_EQ(BtrStatus, 3);
    EXPECT_EQ(other, "OTHER ");
    EXPECT_EQ(LastDataLen(), 7);
    EXPECT_EQ(data[0], 9);
    EXPECT_EQ(key, "    ");
  }
  EXPECT_EQ(rm.calls().size(), 1u);
}

TEST_F(RetrievalTest, BoundaryRefusalsReachNoRecordManager) {
  // Seven bytes against a record length of 8. The name is valid and the file open, so the buffer
  // size is what causes the refusal.
  std::array<uint8_t, 7> shortData{};
  std::string file = "f", key;
  BtrGet(file, 0, shortData, key, "", "LO");
  EXPECT_EQ(BtrStatus, 22) << "a buffer shorter than the record length";
  EXPECT_TRUE(rm.calls().empty());

  rmcall::Install(nullptr);
  std::array<uint8_t, 8> data{};
  BtrGet(file, 0, data, key, "", "LO");
  EXPECT_EQ(BtrStatus, 20);
  EXPECT_EQ(LastDataLen(), 8) << "the record length that went in";
}

}  // namespace
