// Record positions are four bytes: an insert past the last one is refused, through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

class PositionLimitTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("limit.dat", HistoryDefinition()), 0);
  }

  // Changes the file behind the record manager's back, as a crafted or damaged file would be.
  void Execute(const std::string& sql) { ASSERT_TRUE(ExecuteOnFile(Path("limit.dat"), sql)); }
  static std::string SetHighWater(const std::string& value) {
    return "DELETE FROM {meta} WHERE name = 'high_water';"
           "INSERT INTO {meta}(name, value) VALUES ('high_water', '" +
           value + "')";
  }

  uint32_t PositionOf(Block& pos) {
    const Got got = Get(rmcall::kOpGetPosition, pos, 0, std::string(64, ' '), 4);
    EXPECT_EQ(got.status, 0);
    uint32_t position = 0;
    for (std::size_t i = 0; i < 4; ++i) position |= uint32_t{got.data[i]} << (8 * i);
    return position;
  }
};

TEST_P(PositionLimitTest, TheLastPositionIsHandedOutAndNoneAfterIt) {
  Execute(SetHighWater("4294967294"));
  Block pos{};
  ASSERT_EQ(Open("limit.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("A00001")), 0);
  EXPECT_EQ(PositionOf(pos), 4294967295u);
  EXPECT_EQ(Insert(pos, HistRecord("A00002")), 2);
  ASSERT_EQ(Close(pos), 0);  // the refused insert took nothing with it
  ASSERT_EQ(Open("limit.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0),
            std::vector<std::string>{"A00001"});
}

TEST_P(PositionLimitTest, AFileAlreadyPastTheLastPositionTakesNoInsert) {
  // A record at the highest id and no mark: the statement differs only in its zero bytes.
  const std::string zeros = OnServer() ? "decode(repeat('00', 241), 'hex')" : "zeroblob(241)";
  for (const std::string& sql :
       {SetHighWater("4294967295"), SetHighWater("9223372036854775807"),
        "DELETE FROM {meta} WHERE name = 'high_water';"
        "INSERT INTO {records}(id, data, crc) VALUES (9223372036854775807, " +
            zeros + ", 0)"}) {
    Execute(sql);
    Block pos{};
    ASSERT_EQ(Open("limit.dat", pos), 0);
    EXPECT_EQ(Insert(pos, HistRecord("A00001")), 2) << sql;
    ASSERT_EQ(Close(pos), 0);
  }
}

INSTANTIATE_ON_BOTH_STORES(PositionLimitTest);

}  // namespace
}  // namespace recmgr::testing
