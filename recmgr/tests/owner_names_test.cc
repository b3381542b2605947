// Owner names through BTRV.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

const std::string kName = "Zq7Secret";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OwnerTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("owned.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("owned.dat", pos_), 0);
    ASSERT_EQ(Insert(pos_, HistRecord("A00001")), 0);
  }

  // Set owner as the library sends it: the name closed by a zero byte, in data and key.
  static int16_t SetOwner(Block& pos, const std::string& name, int16_t mode) {
    std::string key = name + '\0';
    Bytes data(768, ' ');
    std::copy(key.begin(), key.end(), data.begin());
    auto length = static_cast<int16_t>(key.size());
    return Call(rmcall::kOpSetOwner, pos, data, length, key, mode);
  }
  static int16_t ClearOwner(Block& pos) {
    Bytes data(4, 0);
    int16_t length = 0;
    std::string key;
    return Call(rmcall::kOpClearOwner, pos, data, length, key, 0);
  }
  int16_t OpenWith(Block& pos, const std::string& owner, int16_t mode = 0) {
    Bytes data(owner.begin(), owner.end());
    data.push_back(0);
    auto length = static_cast<int16_t>(data.size());
    std::string key = Path("owned.dat") + " ";
    return Call(rmcall::kOpOpen, pos, data, length, key, mode);
  }

  Block pos_{};
};

TEST_P(OwnerTest, NeededForAnyAccessInModeZero) {
  ASSERT_EQ(SetOwner(pos_, kName, 0), 0);
  EXPECT_EQ(SetOwner(pos_, "Other", 0), 50);
  Block other{};
  EXPECT_EQ(Open("owned.dat", other), 51);
  EXPECT_EQ(OpenWith(other, "wrong"), 51);
  EXPECT_EQ(OpenWith(other, kName + "  "), 0);  // trailing blanks are not part of the name
  EXPECT_EQ(Insert(other, HistRecord("A00002")), 0);
  EXPECT_EQ(Close(other), 0);
}

TEST_P(OwnerTest, ReadOnlyWithoutTheNameInModeOne) {
  ASSERT_EQ(SetOwner(pos_, kName, 1), 0);
  Block other{};
  ASSERT_EQ(Open("owned.dat", other), 0);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, other, 0).status, 0);
  EXPECT_EQ(Insert(other, HistRecord("A00002")), 46);
  EXPECT_EQ(ClearOwner(other), 51);
  ASSERT_EQ(Close(other), 0);
  ASSERT_EQ(OpenWith(other, kName), 0);
  EXPECT_EQ(Insert(other, HistRecord("A00002")), 0);
}

TEST_P(OwnerTest, ClearNeedsTheNameAndLiftsIt) {
  ASSERT_EQ(SetOwner(pos_, kName, 0), 0);
  ASSERT_EQ(Close(pos_), 0);
  Block with{};
  ASSERT_EQ(OpenWith(with, kName), 0);
  EXPECT_EQ(ClearOwner(with), 0);
  Block plain{};
  EXPECT_EQ(Open("owned.dat", plain), 0);
  EXPECT_EQ(SetOwner(plain, "Another", 1), 0);  // the file is free to take a new one
}

TEST_P(OwnerTest, RefusedModesAndNames) {
  EXPECT_EQ(SetOwner(pos_, kName, 2), 41);  // encryption at rest is not offered
  EXPECT_EQ(SetOwner(pos_, kName, 3), 41);
  EXPECT_EQ(SetOwner(pos_, "", 0), 51);
  Block readOnly{};
  ASSERT_EQ(Open("owned.dat", readOnly, -2), 0);
  EXPECT_EQ(SetOwner(readOnly, kName, 0), 46);
  Block other{};
  EXPECT_EQ(Open("owned.dat", other), 0);  // nothing was set
}

TEST_P(OwnerTest, TheNameIsNowhereInTheFile) {
  ASSERT_EQ(SetOwner(pos_, kName, 0), 0);
  Block with{};
  ASSERT_EQ(OpenWith(with, kName), 0);
  ASSERT_EQ(Insert(with, HistRecord("A00002")), 0);
  // Read the files while the handles are open (journal present) and after close; for a server
  // file, the link and the rows on the server.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      ASSERT_EQ(Close(with), 0);
      ASSERT_EQ(Close(pos_), 0);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-lck"}) {
      const std::string bytes = Contents(Path("owned.dat") + suffix);
      EXPECT_EQ(bytes.find(kName), std::string::npos) << suffix << " round " << round;
    }
    EXPECT_EQ(ServerFileContents(Path("owned.dat")).find(kName), std::string::npos) << round;
  }
}

INSTANTIATE_ON_BOTH_STORES(OwnerTest);

}  // namespace
}  // namespace recmgr::testing
