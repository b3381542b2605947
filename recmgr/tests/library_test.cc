// The history file through the access library, against the real record manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "btrlib/btrlib.h"
#include "btrlib/testing.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "rmcall/btrv.h"
#include "rmcall/operations.h"

namespace recmgr::testing {
namespace {

class ThroughTheLibrary : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    btrlib::ResetForTesting();
    before_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    BtrCloseAll();
    std::filesystem::current_path(before_);
    btrlib::ResetForTesting();
    StoreFixture::TearDown();
  }

  static void Define(int16_t recLen) {
    BtrFileSpec(recLen, 1024, 5, 0, 0, 1, 6, 2, 0);
    BtrAddKeySeg(7, 30, 3, 0);
    BtrAddKeySeg(37, 30, 3, 0);
    BtrAddKeySeg(222, 4, 259, 14);
    BtrAddKeySeg(226, 4, 259, 14);
  }

  static int16_t Insert(std::string name, Bytes record) {
    std::string key(reinterpret_cast<const char*>(record.data()), 6);
    int16_t length = kHistLength;
    BtrInsert(name, 0, record, key, length);
    return BtrStatus;
  }

  // The HistIds in the order of `keyNum`, read by `first` then `step`.
  static std::vector<std::string> Read(int16_t keyNum, const std::string& first,
                                       const std::string& step) {
    std::vector<std::string> ids;
    std::string name = "UpsHist.dat";
    Bytes record(kHistLength, 0);
    std::string key(30, ' ');
    for (BtrGet(name, keyNum, record, key, "", first); BtrStatus == 0;
         BtrGet(name, keyNum, record, key, "", step)) {
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(BtrStatus, 9);
    return ids;
  }

  std::filesystem::path before_;
};

TEST_P(ThroughTheLibrary, HistoryFileCreatedFilledAndReadByEveryKey) {
  std::string name = "UpsHist.dat";
  Define(kHistLength);
  BtrCreate(name);
  ASSERT_EQ(BtrStatus, 0);
  std::string lower = "upshist.dat";
  Bytes record(kHistLength, 0);
  int16_t length = kHistLength;
  std::string owner;
  BtrOpen(lower, 0, record, kHistLength, length, owner);
  ASSERT_EQ(BtrStatus, 0);

  ASSERT_EQ(Insert(name, HistRecord("B00002", "same", "same", 1, 5)), 0);
  ASSERT_EQ(Insert(name, HistRecord("A00001", "same", "same", -1, 5)), 0);
  ASSERT_EQ(Insert(name, HistRecord("C00003", "same", "same", 1, 5)), 0);
  EXPECT_EQ(Insert(name, HistRecord("A00001", "other", "other", 2, 6)), 5);

  using Ids = std::vector<std::string>;
  EXPECT_EQ(Read(0, "LO", "NX"), (Ids{"A00001", "B00002", "C00003"}));
  EXPECT_EQ(Read(0, "HI", "PV"), (Ids{"C00003", "B00002", "A00001"}));
  EXPECT_EQ(Read(1, "LO", "NX"), (Ids{"B00002", "A00001", "C00003"}));  // insertion order
  EXPECT_EQ(Read(2, "HI", "PV"), (Ids{"C00003", "A00001", "B00002"}));
  EXPECT_EQ(Read(3, "LO", "NX"), (Ids{"B00002", "C00003", "A00001"}));  // -1 after 1
  EXPECT_EQ(Read(4, "LO", "NX"), (Ids{"B00002", "A00001", "C00003"}));

  BtrCloseAll();
  EXPECT_EQ(BtrStatus, 0);
}

// The record length given at open is the length every read announces for the caller's buffer:
// an open with another length than the file's is refused (115) and leaves the file closed, on
// either store; the file's own length, or 0 (statistics only), opens it. BtrStat gives the
// length to a program that does not know it.
TEST_P(ThroughTheLibrary, ARecordLengthOtherThanTheFilesIsRefusedAtOpen) {
  std::string name = "UpsHist.dat";
  Define(kHistLength);
  BtrCreate(name);
  ASSERT_EQ(BtrStatus, 0);
  // The file's records are kHistLength (241) bytes: a program of another layout gives 250 or 229.
  for (const int16_t recLen : {int16_t{250}, int16_t{229}}) {
    SCOPED_TRACE(recLen);
    Bytes record(250, 0xAA);
    int16_t length = 0;
    std::string owner;
    BtrOpen(name, 0, record, recLen, length, owner);
    EXPECT_EQ(BtrStatus, 115);
    int16_t slot = 0, found = 0;
    BtrFindSlot(name, slot, found);
    EXPECT_EQ(found, 0) << "not left in the table";
    EXPECT_EQ(std::count(record.begin(), record.end(), 0xAA), 250) << "the buffer untouched";
  }
  // Closed again for real: an exclusive open is granted, with no length, then with the file's.
  for (const int16_t recLen : {int16_t{0}, static_cast<int16_t>(kHistLength)}) {
    SCOPED_TRACE(recLen);
    Bytes record(kHistLength, 0);
    int16_t length = 0;
    std::string owner;
    BtrOpen(name, -4, record, recLen, length, owner);
    ASSERT_EQ(BtrStatus, 0);
    if (recLen != 0) {
      ASSERT_EQ(Insert(name, HistRecord("A00001", "a", "b", 1, 2)), 0);
    }
    // The file's own record length, from its statistics (the first two bytes, low byte first).
    Bytes stat(1024, 0);
    int16_t statLen = 1024;
    std::string statKey;
    BtrStat(name, stat, statLen, statKey);
    ASSERT_EQ(BtrStatus, 0);
    EXPECT_EQ(stat[0] | stat[1] << 8, kHistLength);
    EXPECT_EQ(stat[6], recLen == 0 ? 0 : 1) << "BtrStat counts the records";
    // The open's own check asks for the definition alone: the same bytes without the counts.
    int16_t slot = 0, found = 0;
    BtrFindSlot(name, slot, found);
    Bytes definition(1024, 0);
    int16_t definitionLen = 1024, status = 0;
    std::string key(64, ' ');
    std::string& pos = FileTable.PosBlock[slot];
    ASSERT_EQ(pos.size(), rmcall::kPosBlockSize);
    BTRV(rmcall::kOpStat, status,
         rmcall::PosBlockView(reinterpret_cast<uint8_t*>(pos.data()), rmcall::kPosBlockSize),
         definition, definitionLen, rmcall::KeyOf(key), rmcall::kStatDefinitionOnly);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(definitionLen, statLen);
    EXPECT_EQ(definition[6], 0) << "no count of records";
    stat[6] = 0;
    for (std::size_t at = 16 + 6; at + 4 <= static_cast<std::size_t>(statLen); at += 16) {
      std::fill_n(stat.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);  // distinct values
    }
    EXPECT_EQ(definition, stat);
    BtrClose(name);
    ASSERT_EQ(BtrStatus, 0);
  }
}

INSTANTIATE_ON_BOTH_STORES(ThroughTheLibrary);

}  // namespace
}  // namespace recmgr::testing
