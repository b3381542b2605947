// The history file through the access library, against the real record manager.
#include <gtest/gtest.h>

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

INSTANTIATE_ON_BOTH_STORES(ThroughTheLibrary);

}  // namespace
}  // namespace recmgr::testing
