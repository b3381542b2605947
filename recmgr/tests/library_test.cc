// The history file through the access library, against the real record manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "btrlib/btrlib.h"
#include "btrlib/testing.h"
#include "recmgr/testing/engine_test_fixture.h"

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

// The record length given at open is the length every read announces for the caller's buffer;
// the open does not check it against the file's (BtrStat gives that). Either way a read never
// writes past it: a longer one gets the file's record and its length back, a shorter one is
// refused with 22 and its buffer left alone.
TEST_P(ThroughTheLibrary, ARecordLengthOtherThanTheFilesIsNeverWrittenPast) {
  std::string name = "UpsHist.dat";
  Define(kHistLength);
  BtrCreate(name);
  ASSERT_EQ(BtrStatus, 0);
  struct Case {
    int16_t recLen;
    int16_t status;      // of the first read
    int16_t handedBack;  // the data length the read hands back
  };
  // The file's records are kHistLength (241) bytes: a program of another layout gives 250 or 229.
  for (const Case c :
       {Case{kHistLength, 0, kHistLength}, Case{250, 0, kHistLength}, Case{229, 22, 229}}) {
    SCOPED_TRACE(c.recLen);
    Bytes record(static_cast<std::size_t>(c.recLen), 0xAA);
    int16_t length = 0;
    std::string owner;
    BtrOpen(name, 0, record, c.recLen, length, owner);
    ASSERT_EQ(BtrStatus, 0);
    if (c.recLen == kHistLength) {
      ASSERT_EQ(Insert(name, HistRecord("A00001", "a", "b", 1, 2)), 0);
    }

    // The file's own record length, from its statistics (the first two bytes, low byte first).
    Bytes stat(1024, 0);
    int16_t statLen = 1024;
    std::string statKey;
    BtrStat(name, stat, statLen, statKey);
    ASSERT_EQ(BtrStatus, 0);
    EXPECT_EQ(stat[0] | stat[1] << 8, kHistLength);

    std::string key(30, ' ');
    BtrGet(name, 0, record, key, "", "LO");
    EXPECT_EQ(BtrStatus, c.status);
    int16_t slot = 0, recLen = 0, lastLen = 0;
    std::string slotName;
    BtrSlotInfo(slot, slotName, recLen, lastLen);
    EXPECT_EQ(lastLen, c.handedBack);
    const std::size_t written = c.status == 0 ? static_cast<std::size_t>(kHistLength) : 0;
    EXPECT_EQ(std::count(record.begin() + static_cast<std::ptrdiff_t>(written), record.end(), 0xAA),
              static_cast<std::ptrdiff_t>(record.size() - written))
        << "no byte past the record, and none at all when refused";
    BtrClose(name);
    ASSERT_EQ(BtrStatus, 0);
  }
}

INSTANTIATE_ON_BOTH_STORES(ThroughTheLibrary);

}  // namespace
}  // namespace recmgr::testing
