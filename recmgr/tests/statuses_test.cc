// The conditions docs/statuses.md names for each status, produced one by one through BTRV: one
// row per condition, in the page's order. (Conditions that need a full disk, a failing server
// or another process are produced by the tests of those.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

namespace fs = std::filesystem;

// Each row of the table builds its own small file, provokes one condition through the helpers and
// hands back the status it got, and the loop at the end compares that with the status the row
// names. Rows share no state: before each one the engine is started anew and the directory is
// emptied, so file names such as h.dat can be used again. A row that needs a step to succeed first
// answers -1 if that step fails, which no row expects, so a broken setup cannot pass for the
// condition under test.
class StatusesTest : public EngineFixture {
 protected:
  // A fresh history file of three records, open in `pos` (mode `mode`).
  Block OpenHistory(const std::string& name, int16_t mode = 0) {
    CreateHistoryFile(name, {"A00001", "A00002", "A00003"});
    Block pos{};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a Block cannot do. A failed open is reported here and the block goes back to the row all the
    // same.
    EXPECT_EQ(Open(name, pos, mode), 0);
    return pos;
  }
  // An operation on the named file by its name in the key buffer (create, open, set directory).
  static int16_t ByName(int16_t op, std::string name, int16_t keyNum = 0) {
    // The block is zeroed because these operations find their object by name, not by an open
    // handle. Callers put the blank that ends the name into the string themselves.
    Block pos{};
    Bytes data(8, ' ');
    int16_t length = 0;
    return Call(op, pos, data, length, name, keyNum);
  }
  // Unlike ByName this takes the caller's block, since an extension is added to a file that is
  // already open. The name travels in the key buffer here too.
  static int16_t Extend(Block& pos, std::string name) {
    Bytes none(4, 0);
    int16_t length = 0;
    return Call(rmcall::kOpExtend, pos, none, length, name, 0);
  }
  // A create of a file whose definition is one key `segment` over the history record.
  int16_t CreateOneKey(uint16_t position, uint16_t length, uint16_t flags, uint8_t type = 0,
                       uint16_t recordLength = kHistLength, uint16_t pageSize = 1024) {
    // Positions count from 1, so (1, 6) is a key over the first six bytes, the record's id. The
    // defaults make a valid definition, so a row needs to spell out only the argument it gets
    // wrong.
    return Create(
        "k.dat",
        DefinitionBuilder(recordLength, pageSize).Segment(position, length, flags, type).Bytes());
  }
};

TEST_F(StatusesTest, EachConditionThePageNamesAnswersItsStatus) {
  struct Condition {
    int16_t status;
    const char* when;
    // Runs the whole row, setup included, and returns the status to compare, or -1 when the setup
    // itself failed.
    std::function<int16_t()> produce;
  };
  const Condition conditions[] = {
      {1, "an operation code we do not know",
       [&] {
         // The handle is open and good, so the answer cannot be the 3 of a bad position block.
         Block pos = OpenHistory("op.dat");
         return Get(41, pos, 0).status;
       }},
      {1, "1023 included",
       [&] {
         Block pos = OpenHistory("op.dat");
         return Get(rmcall::kOpUnknownLock, pos, 0).status;
       }},
      {1, "a lock bias on an operation that takes none",
       [&] {
         // A plain insert has to succeed first. It shows that the handle and the operation work,
         // which leaves the added lock bias as the reason for the refusal. The second id differs,
         // so a duplicate key cannot answer instead.
         Block pos = OpenHistory("op.dat");
         return Insert(pos, HistRecord("B00001")) == 0
                    ? Write(rmcall::kOpInsert + rmcall::kBiasSingleWait, pos, HistRecord("B2"))
                    : -1;
       }},
      {1, "an open mode we do not know",
       [&] {
         // Opened by hand, because OpenHistory expects its open to succeed and would report a
         // failure of its own.
         CreateHistoryFile("op.dat", {});
         Block pos{};
         return Open("op.dat", pos, 7);
       }},
      {1, "a key-only read on anything but the gets 5 to 13",
       [&] {
         Block pos = OpenHistory("op.dat");
         return Get(rmcall::kOpStepFirst + rmcall::kBiasKeyOnly, pos, 0).status;
       }},
      {1, "create with a key number other than 0 and -1",
       [&] { return Create("op.dat", HistoryDefinition(), 5); }},
      {2, "a read of a record that fails its checksum",
       [&] {
         // The stored checksum is changed behind the engine's back before the file is opened. The
         // open must still succeed: the damage shows only when the second record, A00002, is read.
         CreateHistoryFile("crc.dat", {"A00001", "A00002"});
         if (!ExecuteOnFile(Path("crc.dat"), "UPDATE {records} SET crc = crc + 1 WHERE id = 2")) {
           // Typed as int16_t because a lambda without a declared return type needs the same type
           // in all its return statements, and status is an int16_t.
           return int16_t{-1};
         }
         Block pos{};
         if (Open("crc.dat", pos) != 0) return int16_t{-1};
         return Get(rmcall::kOpGetEqual, pos, 0, Key("A00002")).status;
       }},
      {3, "a position block that names no handle",
       [&] {
         Block pos{};
         return Get(rmcall::kOpGetFirst, pos, 0).status;
       }},
      {3, "a position block of a closed handle",
       [&] {
         Block pos = OpenHistory("h.dat");
         // The get runs only if the close succeeded. Otherwise the handle might still be open and
         // the row would test something else.
         return Close(pos) == 0 ? Get(rmcall::kOpGetFirst, pos, 0).status : int16_t{-1};
       }},
      {4, "get equal finds no record with the key value",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetEqual, pos, 0, Key("Z99999")).status;
       }},
      {5, "an insert would give a unique key a value another record has",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Insert(pos, HistRecord("A00002"));
       }},
      {6, "the key number is not a key of the file",
       [&] {
         // The history definition has five keys, numbered 0 to 4, so 9 names none of them though
         // the value sought exists.
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetEqual, pos, 9, Key("A00001")).status;
       }},
      {7, "get next on another key than the position was reached on",
       [&] {
         // The get equal leaves a good position on key 0. Asking for the next record on key 1 is
         // then a change of key path (7), not a missing one (8).
         Block pos = OpenHistory("h.dat");
         if (Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status != 0) return int16_t{-1};
         return Get(rmcall::kOpGetNext, pos, 1).status;
       }},
      {8, "get next with no key path",
       [&] {
         // A fresh handle has no position, which answers 8. The 9 of a get that runs off the end
         // needs a position to start from.
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetNext, pos, 0).status;
       }},
      {8, "get next on a position reached by a step",
       [&] {
         // The step does give the handle a current record, but not one reached along a key, so
         // there is no key order to go on in.
         Block pos = OpenHistory("h.dat");
         if (Get(rmcall::kOpStepFirst, pos, 0).status != 0) return int16_t{-1};
         return Get(rmcall::kOpGetNext, pos, 0).status;
       }},
      {8, "update with no current record",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "changed"));
       }},
      {8, "delete of a record deleted since it was read",
       [&] {
         // A00001 is the first record on key 0, and the first delete removes it. The second delete
         // goes through the same handle with no read between, so it has no record left to act on.
         Block pos = OpenHistory("h.dat");
         if (Get(rmcall::kOpGetFirst, pos, 0).status != 0) return int16_t{-1};
         if (Write(rmcall::kOpDelete, pos, HistRecord("A00001")) != 0) return int16_t{-1};
         return Write(rmcall::kOpDelete, pos, HistRecord("A00001"));
       }},
      {8, "step next with no position at all",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpStepNext, pos, 0).status;
       }},
      {9, "a get has nothing to find in its direction",
       [&] {
         // The last of three records on key 0 is A00003, with nothing after it.
         Block pos = OpenHistory("h.dat");
         if (Get(rmcall::kOpGetLast, pos, 0).status != 0) return int16_t{-1};
         return Get(rmcall::kOpGetNext, pos, 0).status;
       }},
      {9, "a step has nothing to find in its direction",
       [&] {
         Block pos = OpenHistory("h.dat");
         if (Get(rmcall::kOpStepLast, pos, 0).status != 0) return int16_t{-1};
         return Get(rmcall::kOpStepNext, pos, 0).status;
       }},
      {10, "an update changes the value of a key not flagged modifiable",
       [&] {
         // The key needs flags of 0, so the row makes a file of its own. Changing A00001 to A00009
         // alters the key value, and as no other record has A00009, a duplicate (5) cannot be the
         // answer.
         if (CreateOneKey(1, 6, 0) != 0) return int16_t{-1};
         Block pos{};
         if (Open("k.dat", pos) != 0 || Insert(pos, HistRecord("A00001")) != 0) {
           return int16_t{-1};
         }
         if (Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status != 0) return int16_t{-1};
         return Write(rmcall::kOpUpdate, pos, HistRecord("A00009"));
       }},
      {11, "an empty name", [&] { return ByName(rmcall::kOpOpen, " "); }},
      {11, "a name with wildcards", [&] { return ByName(rmcall::kOpOpen, Path("h*.dat") + " "); }},
      {11, "a name ending in a separator", [&] { return ByName(rmcall::kOpOpen, Path("") + " "); }},
      {11, "an extension name longer than 63 bytes",
       [&] {
         // 64 bytes is one past the limit. The file is open and has no extension yet, so neither 3
         // nor 31 can come first.
         Block pos = OpenHistory("h.dat");
         return Extend(pos, std::string(64, 'X'));
       }},
      {12, "open of a name that does not exist",
       [&] {
         Block pos{};
         return Open("missing.dat", pos);
       }},
      {21, "a key buffer shorter than the key value read into it",
       [&] {
         // Get first needs no value from the caller, but it writes the key value it found into
         // this buffer, and the id does not fit in 3 bytes.
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetFirst, pos, 0, std::string(3, ' ')).status;
       }},
      {21, "a key buffer longer than 255 bytes",
       [&] {
         // 256 is one byte past the limit. The buffer is ample for the key value, so it is refused
         // for being too long alone.
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetFirst, pos, 0, std::string(256, ' ')).status;
       }},
      {22, "a read whose data length cannot hold the record",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpGetFirst, pos, 0, Key(""), 100).status;
       }},
      {22, "an insert whose data length is not the record length",
       [&] {
         Block pos = OpenHistory("h.dat");
         return Insert(pos, Bytes(100, 'x'));
       }},
      {22, "stat with too short a buffer",
       [&] {
         // Only the data length of 20 is at fault: the key buffer has the 64 bytes a stat is
         // normally given.
         Block pos = OpenHistory("h.dat");
         return Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 20).status;
       }},
      {22, "a definition whose length does not fit its pieces",
       [&] {
         // Cutting 5 bytes off a good definition leaves its last piece incomplete.
         Bytes definition = HistoryDefinition();
         definition.resize(definition.size() - 5);
         return Create("d.dat", definition);
       }},
      {24, "a page size that is not a multiple of 512",
       [&] { return CreateOneKey(1, 6, 0, 0, kHistLength, 1000); }},
      {24, "a page size past 4096", [&] { return CreateOneKey(1, 6, 0, 0, kHistLength, 8192); }},
      {25, "create of a name that is a directory",
       [&] {
         // A create over a directory answers 25, while an open of one answers 106, as the last row
         // shows.
         fs::create_directory(Path("DIR.DAT"));
         return Create("DIR.DAT", HistoryDefinition());
       }},
      {26, "no key", [&] { return Create("d.dat", Definition(kHistLength, 0, {})); }},
      {26, "more than 119 keys",
       [&] {
         // k runs from 0 to 119, which makes 120 keys of one byte, one more than allowed. Without
         // kKeySegmented each segment is a key of its own.
         DefinitionBuilder many(kHistLength);
         for (uint16_t k = 0; k < 120; ++k) many.Segment(1 + k, 1, kKeyDuplicates);
         return Create("d.dat", many.Bytes());
       }},
      {27, "a key segment outside the record", [&] { return CreateOneKey(240, 6, 0); }},
      {28, "a record length below 4", [&] { return CreateOneKey(1, 2, 0, 0, 3); }},
      {28, "a record length past 32,767", [&] { return CreateOneKey(1, 6, 0, 0, 32768); }},
      {29, "a key of 0 bytes", [&] { return CreateOneKey(1, 0, 0); }},
      {29, "a key of more than 255 bytes",
       [&] {
         // kKeySegmented joins the two segments into one key of 200 + 100 = 300 bytes. Each is
         // below 255 alone, and the record of 400 bytes holds both, so 27 cannot answer.
         return Create(
             "d.dat",
             DefinitionBuilder(400).Segment(1, 200, kKeySegmented).Segment(201, 100, 0).Bytes());
       }},
      {30, "a file that is no SQLite database",
       [&] {
         // The stream is a temporary, closed at the end of this statement, so all 4096 bytes are
         // in the file before the open reads it.
         std::ofstream(Path("JUNK.DAT"), std::ios::binary) << std::string(4096, 'j');
         Block pos{};
         return Open("JUNK.DAT", pos);
       }},
      {31, "extend of a file that has an extension",
       [&] {
         Block pos = OpenHistory("h.dat");
         // The second name differs from the first, so it is the existing extension that refuses
         // it, not the name.
         return Extend(pos, "EXTRA.DAT ") == 0 ? Extend(pos, "MORE.DAT ") : int16_t{-1};
       }},
      {35, "a directory on the way to a file does not exist",
       [&] { return Create("nowhere/h.dat", HistoryDefinition()); }},
      {35, "set directory to a directory that does not exist",
       [&] { return ByName(rmcall::kOpSetDir, Path("nowhere") + " "); }},
      {35, "get directory of a drive other than 0",
       [&] { return ByName(rmcall::kOpGetDir, std::string(65, ' '), 2); }},
      {43, "get direct of a position no record has",
       [&] {
         // The get first only supplies buffers of the right sizes. Get direct takes the position
         // from the data buffer, so that is cleared and its first byte set to 99, which names none
         // of the three records.
         Block pos = OpenHistory("h.dat");
         Got direct = Get(rmcall::kOpGetFirst, pos, 0);
         direct.data.assign(kHistLength, 0);
         direct.data[0] = 99;
         return Call(rmcall::kOpGetDirect, pos, direct.data, direct.dataLen, direct.key, 0);
       }},
      {45, "flag bits we do not know", [&] { return CreateOneKey(1, 6, 0x8000); }},
      {45, "flags that disagree within a key",
       [&] {
         // The first segment continues into the second, so both belong to one key, yet only the
         // first allows duplicates.
         return Create("d.dat", DefinitionBuilder(kHistLength)
                                    .Segment(1, 3, kKeySegmented | kKeyDuplicates)
                                    .Segment(4, 3, 0)
                                    .Bytes());
       }},
      {46, "a write through a handle opened read-only",
       [&] {
         // Mode -2 opens read-only. The open itself succeeds, and the refusal comes with the
         // write.
         Block pos = OpenHistory("h.dat", -2);
         return Insert(pos, HistRecord("B00001"));
       }},
      {48, "a key that asks for a collating sequence the definition does not carry",
       [&] { return CreateOneKey(1, 6, kKeyAltCollate); }},
      {49, "an extended key type other than 0, 1 and 14",
       [&] { return CreateOneKey(1, 6, kKeyExtendedType, 2); }},
      {49, "an integer key of a length other than 1, 2, 4 or 8",
       [&] { return CreateOneKey(1, 3, kKeyExtendedType, 1); }},
      {59, "create with key number -1 of a name that exists",
       [&] {
         // Key number -1 refuses to replace an existing file, so the name has to be there first.
         // With the default key number a create may replace a file that is not open.
         CreateHistoryFile("h.dat", {});
         return Create("h.dat", HistoryDefinition(), -1);
       }},
      {85, "create that would replace a file open in this process",
       [&] {
         const Block open = OpenHistory("h.dat");
         // The block is not used again. What matters is that nothing closes the handle, so the
         // file is still open when the create comes.
         static_cast<void>(open);
         return Create("h.dat", HistoryDefinition());
       }},
      {106, "open of a name that is a directory",
       [&] {
         fs::create_directory(Path("SUB.DAT"));
         Block pos{};
         return Open("SUB.DAT", pos);
       }},
  };
  for (const Condition& condition : conditions) {
    // Names the row in failures reported inside the helpers too, such as an open that fails in
    // OpenHistory.
    SCOPED_TRACE(condition.when);
    StartEngine();  // nothing open from the row before
    // Comes after the restart, so that no file is removed while the row before still has it open.
    // remove_all also takes the directories some rows create.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    // EXPECT lets the remaining rows run after one fails.
    EXPECT_EQ(condition.produce(), condition.status) << condition.when;
  }
}

}  // namespace
}  // namespace recmgr::testing
