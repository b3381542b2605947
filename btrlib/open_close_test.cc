/*
 * Checks how files enter and leave the slots of FileTable through open, close, close-all and the
 * two creates. A test scripts the record manager's answers, runs the operation, then examines the
 * recorded calls and what is left in BtrStatus, FileTable, CurSlot and SpecBuffer. Scripted
 * answers are used up in order, one per call, and a call beyond them succeeds, so the order of the
 * Script lines must follow the order of the calls. Slots are often filled directly with Occupy,
 * which keeps the record of calls free of the opens.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "btrlib/internal/private_state.h"
#include "btrlib/library_test_fixture.h"

namespace {

using btrlib::detail::Private;

// A fresh position block. Comparing with it shows that no handle from an earlier call is passed
// on.
const std::string kBlankBlock(128, ' ');

class OpenCloseTest : public LibraryTest {
 protected:
  // Opens with open mode 0, no owner and data length 0.
  static void Open(std::string name, int16_t recLen) {
    // `name` is a copy, so the normalised form BtrOpen writes back is lost here; tests that look
    // at the name or the owner call BtrOpen themselves.
    std::string owner;
    int16_t dataLen = 0;
    std::array<uint8_t, 1> record{};
    BtrOpen(name, 0, record, recLen, dataLen, owner);
  }

  static int16_t CurSlot() { return Private().CurSlot; }
  // Not const, so that a test can plant a definition of any content or length without the
  // builders.
  static std::string& Spec() { return Private().SpecBuffer; }
};

TEST_F(OpenCloseTest, OpenMakesTheOpenCallAndFillsTheSlot) {
  std::string name = "  oUpsHist.dat", owner = "  abc ";
  int16_t dataLen = 768;
  std::array<uint8_t, 3> record{7, 7, 7};
  // The six characters replace the start of the position block and leave its other 122 blanks. The
  // statistics call that follows has no scripted answer.
  rm.Script({.status = 0, .dataLen = 12, .pos = "HANDLE"});
  BtrOpen(name, -2, record, 229, dataLen, owner);

  // The open, then the file's definition alone, for its record length (the recording record
  // manager gives none, so the open stands).
  ASSERT_EQ(rm.calls().size(), 2u);
  EXPECT_EQ(rm.calls()[1].op, 15);
  EXPECT_EQ(rm.calls()[1].keyNum, 255) << "the definition alone, without counts";
  EXPECT_EQ(rm.calls()[1].pos.substr(0, 6), "HANDLE");
  // Key numbers are recorded as unsigned bytes, so the mode -2 shows as 254. The data is the whole
  // WorkBuffer: 4 bytes of owner and 764 blanks make 768.
  const rmcall::RecordedCall& c = rm.calls()[0];
  EXPECT_EQ(c.op, 0);
  EXPECT_EQ(c.key, "OUPSHIST.DAT ");
  EXPECT_EQ(c.keyNum, 254) << "the open mode";
  EXPECT_EQ(c.pos, kBlankBlock);
  EXPECT_EQ(c.dataLen, 768);
  EXPECT_EQ(c.dataSize, 768u);
  EXPECT_EQ(c.data, std::string("abc\0", 4) + std::string(764, ' '));

  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(name, "OUPSHIST.DAT ");
  EXPECT_EQ(owner, std::string("abc\0", 4));
  // The statistics call works with a length variable of its own, so the open's 12 is still there.
  EXPECT_EQ(dataLen, 12) << "the length the record manager wrote back";
  EXPECT_EQ(record[0], 7) << "the record buffer is not used";
  EXPECT_EQ(CurSlot(), 1);
  EXPECT_EQ(FileTable.FileName[1], "OUPSHIST.DAT ");
  EXPECT_EQ(FileTable.RecLen[1], 229);
  EXPECT_EQ(FileTable.PosBlock[1], "HANDLE" + std::string(122, ' '));
}

TEST_F(OpenCloseTest, OwnerNameIsTrimmedAndClosedByOneZeroByte) {
  struct Case {
    std::string in, out;
  };
  // Blanks go first and the zero byte is added after, unless the name already ends in one. A tab
  // is not a blank and stays. A name of blanks alone becomes empty and gets no zero byte.
  const Case cases[] = {
      {"  abc ", std::string("abc\0", 4)},
      {std::string("abc\0", 4), std::string("abc\0", 4)},
      {std::string(" abc\0 ", 6), std::string("abc\0", 4)},
      {" a b ", std::string("a b\0", 4)},
      {"\tx", std::string("\tx\0", 3)},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Without the reset "f" would still be open from the previous case, and BtrOpen would answer 0
    // without a call to look at.
    btrlib::ResetForTesting();
    rm.Clear();
    std::string name = "f", owner = c.in;
    int16_t dataLen = 768;
    std::array<uint8_t, 1> record{};
    BtrOpen(name, 0, record, 0, dataLen, owner);  // no record length: the open call alone
    EXPECT_EQ(owner, c.out);
    ASSERT_EQ(rm.calls().size(), 1u);
    EXPECT_EQ(rm.last().data, c.out + std::string(768 - c.out.size(), ' '));
  }
}

TEST_F(OpenCloseTest, RefusedOpenFreesTheSlotAgain) {
  struct Case {
    const char* what;
    bool installed;
    int16_t dataLen;
    int16_t status;
  };
  const Case cases[] = {
      {"refused by the record manager", true, 0, 12},
      {"no record manager", false, 0, 20},
      {"data length past WorkBuffer", true, 769, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    btrlib::ResetForTesting();
    // Set anew for each case, because the second one runs with no record manager; nothing can be
    // scripted then, and the 20 has to come from the call boundary.
    rmcall::Install(c.installed ? &rm : nullptr);
    if (c.installed) rm.Script({.status = c.status});
    // With slot 1 taken, "b" is offered slot 2. Its old length 55 must survive, since BtrOpen
    // stores the new length only after status 0.
    Occupy(1, "A ", 10);
    FileTable.RecLen[2] = 55;  // left by an earlier file
    std::string name = "b", owner = " pw ";
    int16_t dataLen = c.dataLen;
    std::array<uint8_t, 1> record{};
    BtrOpen(name, 0, record, 99, dataLen, owner);
    EXPECT_EQ(BtrStatus, c.status);
    EXPECT_EQ(FileTable.FileName[2], "");
    EXPECT_EQ(FileTable.RecLen[2], 55);
    EXPECT_EQ(owner, std::string("pw\0", 3)) << "trimmed all the same";

    // A slot counts as free when its name is empty, so the lookup after the refusal has to arrive
    // at slot 2 again.
    int16_t slot = 0, found = 0;
    BtrFindSlot(name, slot, found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(slot, 2) << "offered again";
  }
  rmcall::Install(&rm);
}

// A record length given at open is compared with the file's, from its definition; the file
// stays open only when they agree (or the record manager cannot tell).
TEST_F(OpenCloseTest, ARecordLengthOtherThanTheFilesIsRefusedAtOpen) {
  struct Case {
    const char* what;
    int16_t recLen;
    std::optional<rmcall::ScriptedAnswer> stat;  // none: no statistics asked for
    int16_t status;
  };
  // The first two bytes of a definition are the record length, low byte first.
  const rmcall::ScriptedAnswer of229{
      .status = 0, .dataLen = 16, .data = std::string("\xE5\x00", 2)};
  // The lengths must be equal, so 241 and 200 are both refused against 229. A length of 0 skips
  // the comparison, and statistics that cannot be read leave the open standing.
  const Case cases[] = {
      {"the file's length", 229, of229, 0},
      {"longer than the file's", 241, of229, 115},
      {"shorter than the file's", 200, of229, 115},
      {"no length given", 0, std::nullopt, 0},
      {"statistics refused", 241, rmcall::ScriptedAnswer{.status = 22}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    btrlib::ResetForTesting();
    rm.Clear();
    // Answers the open; the one scripted next, if there is one, answers the statistics call. The
    // close of a refused open takes the default answer.
    rm.Script({.status = 0, .pos = "HANDLE"});
    if (c.stat) rm.Script(*c.stat);
    Open("UpsHist.dat", c.recLen);
    // In the last case this stays 0 although the statistics answered 22, because that call reports
    // into a local status and not into BtrStatus.
    EXPECT_EQ(BtrStatus, c.status);
    // The order matters as much as the codes: open (0), statistics (15), then close (1) only when
    // the lengths differ.
    std::vector<int16_t> ops;
    for (const rmcall::RecordedCall& call : rm.calls()) ops.push_back(call.op);
    if (!c.stat) {
      EXPECT_EQ(ops, (std::vector<int16_t>{0}));
    } else if (c.status == 0) {
      EXPECT_EQ(ops, (std::vector<int16_t>{0, 15}));
    } else {
      EXPECT_EQ(ops, (std::vector<int16_t>{0, 15, 1})) << "closed again";
      EXPECT_EQ(rm.last().pos.substr(0, 6), "HANDLE") << "the handle the open gave";
    }
    EXPECT_EQ(FileTable.FileName[1].empty(), c.status != 0) << "the slot is free again";
  }
}

TEST_F(OpenCloseTest, OpeningAnOpenFileAgainAnswers0WithoutACall) {
  Open("  UpsHist.dat", 241);
  // Forgets the calls of the first open, so that the check below speaks of the second alone.
  rm.Clear();
  Spec() = "definition";
  // Differs from the first name in case and blanks, yet both normalise to "UPSHIST.DAT " and meet
  // in slot 1.
  std::string name = "upshist.dat", owner = "  secret ";
  int16_t dataLen = 5;
  std::array<uint8_t, 1> record{};
  BtrStatus = 9;
  BtrOpen(name, 0, record, 229, dataLen, owner);
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_TRUE(rm.calls().empty());
  EXPECT_EQ(FileTable.RecLen[1], 241) << "the first open's record length";
  // The owner is trimmed only on the path that makes the open call, so here it keeps its blanks.
  EXPECT_EQ(owner, "  secret ");
  EXPECT_EQ(dataLen, 5);
  EXPECT_EQ(Spec(), "");
}

TEST_F(OpenCloseTest, OpenWithEverySlotInUseAnswers86AndChangesNoSlot) {
  // Names and record lengths differ from slot to slot, so a change to one of them shows in the
  // comparison with the copy.
  for (int16_t i = 1; i <= MAX_OPEN_FILES; ++i) Occupy(i, "F" + std::to_string(i) + " ", i);
  const FileTableBlock before = FileTable;
  Spec() = "definition";
  std::string name = "new.dat", owner = " pw ";
  int16_t dataLen = 0;
  std::array<uint8_t, 1> record{};
  BtrOpen(name, 0, record, 10, dataLen, owner);
  EXPECT_EQ(BtrStatus, 86);
  EXPECT_TRUE(rm.calls().empty());
  EXPECT_EQ(FileTable.FileName, before.FileName);
  EXPECT_EQ(FileTable.PosBlock, before.PosBlock);
  EXPECT_EQ(FileTable.RecLen, before.RecLen);
  EXPECT_EQ(Spec(), "");
  EXPECT_EQ(owner, " pw ");
}

TEST_F(OpenCloseTest, EveryOpenEmptiesTheDefinition) {
  BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0, 0);
  rm.Script({.status = 12});
  Open("a", 10);
  EXPECT_EQ(Spec(), "") << "also after a refused open";
  BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0, 0);
  // The refusal freed the name, so this is a real second open and not the shortcut for a file
  // already open.
  Open("a", 10);
  EXPECT_EQ(Spec(), "");
  BtrAddKeySeg(1, 2, 0, 0);
  // 16 and not 48: the 32 bytes of the last file spec are gone and the segment stands alone.
  EXPECT_EQ(Spec().size(), 16u);
}

TEST_F(OpenCloseTest, CloseMakesOneCallAndFreesTheSlot) {
  // Slot 3, with 1 and 2 empty, shows that the file is found by name. The fill 'p' makes its
  // position block recognisable in the call.
  Occupy(3, "A.DAT ", 10, 'p');
  Spec() = "kept";
  std::string name = " a.dat ";
  BtrClose(name);
  ASSERT_EQ(rm.calls().size(), 1u);
  const rmcall::RecordedCall& c = rm.last();
  EXPECT_EQ(c.op, 1);
  EXPECT_EQ(c.dataLen, 0);
  EXPECT_EQ(c.dataSize, 4u);
  EXPECT_EQ(c.key, "");
  EXPECT_EQ(c.keyNum, 0);
  EXPECT_EQ(c.pos, std::string(128, 'p'));
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(name, "A.DAT ");
  EXPECT_EQ(FileTable.FileName[3], "");
  EXPECT_EQ(FileTable.PosBlock[3], "") << "emptied, not 128 blanks";
  EXPECT_EQ(Spec(), "kept");

  rm.Clear();
  // The name is no longer in the table, so FindOpenFile answers 3 before a call is made.
  BtrClose(name);
  EXPECT_EQ(BtrStatus, 3) << "the second close";
  EXPECT_TRUE(rm.calls().empty());
}

TEST_F(OpenCloseTest, RefusedCloseKeepsTheSlotInUse) {
  Occupy(1, "A ", 10, 'p');
  // One refusal only: the second close below gets the default answer 0. It can work because the
  // name and position block were kept.
  rm.Script({.status = 85});
  std::string name = "a";
  BtrClose(name);
  EXPECT_EQ(BtrStatus, 85);
  EXPECT_EQ(FileTable.FileName[1], "A ");
  EXPECT_EQ(FileTable.PosBlock[1], std::string(128, 'p'));
  BtrClose(name);
  EXPECT_EQ(BtrStatus, 0) << "closed on a later try";
  EXPECT_EQ(FileTable.FileName[1], "");
}

TEST_F(OpenCloseTest, CloseAllCountsTheFailuresAndKeepsThoseFiles) {
  // Slots with gaps between them, each block filled with its own letter so that the calls can be
  // told apart.
  Occupy(1, "A ", 10, 'a');
  Occupy(4, "B ", 10, 'b');
  Occupy(48, "C ", 10, 'c');
  rm.Script({.status = 0});
  rm.Script({.status = 85});
  rm.Script({.status = 0});
  BtrCloseAll();
  // The number of files that failed, not the 85 the record manager gave for the second one.
  EXPECT_EQ(BtrStatus, 1);
  ASSERT_EQ(rm.calls().size(), 3u);
  EXPECT_EQ(rm.calls()[0].pos, std::string(128, 'a')) << "in slot order";
  EXPECT_EQ(rm.calls()[1].pos, std::string(128, 'b'));
  EXPECT_EQ(rm.calls()[2].pos, std::string(128, 'c'));
  EXPECT_EQ(FileTable.FileName[1], "");
  EXPECT_EQ(FileTable.FileName[4], "B ");
  EXPECT_EQ(FileTable.FileName[48], "");
  EXPECT_EQ(CurSlot(), 48) << "the last slot closed";

  rmcall::Install(nullptr);
  // "B " is still in slot 4 from the refused close, so with "D " two files are open and both fail.
  Occupy(7, "D ", 10);
  BtrCloseAll();
  EXPECT_EQ(BtrStatus, 2) << "with no record manager every open file fails";
  rmcall::Install(&rm);
}

TEST_F(OpenCloseTest, CloseAllWithNothingOpenAnswers0WithoutACall) {
  BtrStatus = 9;
  // Empty slots are passed over before any lookup, so CurSlot keeps this value, while the 9 in
  // BtrStatus is replaced by a count of 0.
  Private().CurSlot = 5;
  BtrCloseAll();
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_TRUE(rm.calls().empty());
  EXPECT_EQ(CurSlot(), 5);
}

TEST_F(OpenCloseTest, CreateHandsOverTheDefinitionAndClaimsNoSlot) {
  struct Case {
    const char* what;
    void (*create)(std::string&);
    uint8_t keyNum;
  };
  // The two differ only in the key number: -1, recorded as 255, for the create that keeps an
  // existing file.
  const Case cases[] = {{"create", BtrCreate, 0}, {"create new", BtrCreateNew, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    btrlib::ResetForTesting();
    rm.Clear();
    BtrFileSpec(241, 1024, 1, 0, 0, 1, 6, 2, 0);
    const std::string definition = Spec();
    // A position block written by the record manager is not reused at the next create.
    rm.Script({.status = 0, .pos = "XYZ"});
    rm.Script({.status = 0});
    std::string name = "  upshist.dat ";
    c.create(name);
    // Built again because the first create used the definition up.
    BtrFileSpec(241, 1024, 1, 0, 0, 1, 6, 2, 0);
    c.create(name);
    ASSERT_EQ(rm.calls().size(), 2u);
    const rmcall::RecordedCall& call = rm.last();
    EXPECT_EQ(call.op, 14);
    EXPECT_EQ(call.key, "UPSHIST.DAT ");
    EXPECT_EQ(call.keyNum, c.keyNum);
    EXPECT_EQ(call.pos, kBlankBlock);
    // The length of header plus one segment. The buffer behind it is the full 768 bytes, but the
    // recorded data ends at this length.
    EXPECT_EQ(call.dataLen, 32);
    EXPECT_EQ(call.dataSize, 768u);
    EXPECT_EQ(call.data, definition);
    EXPECT_EQ(name, "UPSHIST.DAT ");
    EXPECT_EQ(Spec(), "");
    EXPECT_EQ(FileTable.FileName[1], "") << "the created file is not opened";

    std::array<uint8_t, 241> data{};
    std::string key;
    // An operation on the created name has to answer 3, as for a file that is not open.
    BtrOp(5, data, name, key, 0);
    EXPECT_EQ(BtrStatus, 3);
  }
}

TEST_F(OpenCloseTest, CreateUsesUpTheDefinitionWhateverTheOutcome) {
  struct Case {
    const char* what;
    std::size_t specSize;
    int16_t answer;
    std::size_t calls;
    int16_t status;
  };
  // 768 bytes just fit. At 769 SpecIntoWorkBuffer refuses with 22 and no call is made, yet the
  // definition is emptied all the same.
  const Case cases[] = {
      {"refused", 32, 59, 1, 59},
      {"empty definition", 0, 0, 1, 0},
      {"exactly the size of WorkBuffer", 768, 0, 1, 0},
      {"longer than WorkBuffer", 769, 0, 0, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rm.Clear();
    Spec() = std::string(c.specSize, 'd');
    rm.Script({.status = c.answer});
    std::string name = "x";
    BtrCreate(name);
    EXPECT_EQ(BtrStatus, c.status);
    ASSERT_EQ(rm.calls().size(), c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(rm.last().dataLen, static_cast<int16_t>(c.specSize));
      EXPECT_EQ(rm.last().data, std::string(c.specSize, 'd'));
    }
    EXPECT_EQ(Spec(), "");
  }
}

TEST_F(OpenCloseTest, CreateGoesAheadForAnOpenFileAndLeavesItsSlot) {
  Occupy(2, "A ", 10, 'p');
  // Normalises to the name in slot 2. Create ignores that the lookup finds it and uses a position
  // block of its own.
  std::string name = "a";
  BtrCreateNew(name);
  ASSERT_EQ(rm.calls().size(), 1u);
  EXPECT_EQ(rm.last().pos, kBlankBlock) << "its own block, not the slot's";
  EXPECT_EQ(FileTable.FileName[2], "A ");
  EXPECT_EQ(FileTable.PosBlock[2], std::string(128, 'p'));
}

TEST_F(OpenCloseTest, NoneOfThemChangesTheLastDataLength) {
  Occupy(1, "A ", 4);
  std::array<uint8_t, 4> data{};
  std::string name = "a", key;
  rm.Script({.status = 0, .dataLen = 3});
  BtrOp(5, data, name, key, 0);
  // From here every answer carries length 1, so an operation that stored its length would turn the
  // 3 into 1. One byte is also too short for a record length, so "b" stays open and BtrCloseAll
  // has a file to close.
  rm.SetFallback({.status = 0, .dataLen = 1});
  Open("b", 10);
  BtrCreate(name);
  BtrClose(name);
  BtrCloseAll();
  EXPECT_EQ(Private().LastDataLen, 3);
}

}  // namespace
