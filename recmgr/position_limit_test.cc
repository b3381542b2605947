// Record positions are four bytes: an insert past the last one is refused, through BTRV.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "recmgr/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

class PositionLimitTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Create("limit.dat", HistoryDefinition()), 0);
  }

  // Changes the file behind the record manager's back, as a crafted or damaged file would be.
  void Execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("limit.dat").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  uint32_t PositionOf(Block& pos) {
    const Got got = Get(rmcall::kOpGetPosition, pos, 0, std::string(64, ' '), 4);
    EXPECT_EQ(got.status, 0);
    uint32_t position = 0;
    for (std::size_t i = 0; i < 4; ++i) position |= uint32_t{got.data[i]} << (8 * i);
    return position;
  }
};

TEST_F(PositionLimitTest, TheLastPositionIsHandedOutAndNoneAfterIt) {
  Execute("INSERT OR REPLACE INTO meta(name, value) VALUES ('high_water', '4294967294')");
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

TEST_F(PositionLimitTest, AFileAlreadyPastTheLastPositionTakesNoInsert) {
  for (const char* sql :
       {"INSERT OR REPLACE INTO meta(name, value) VALUES ('high_water', '4294967295')",
        "INSERT OR REPLACE INTO meta(name, value) VALUES ('high_water', '9223372036854775807')",
        "DELETE FROM meta WHERE name = 'high_water';"
        "INSERT INTO records(id, data, crc) VALUES (9223372036854775807, zeroblob(241), 0)"}) {
    Execute(sql);
    Block pos{};
    ASSERT_EQ(Open("limit.dat", pos), 0);
    EXPECT_EQ(Insert(pos, HistRecord("A00001")), 2) << sql;
    ASSERT_EQ(Close(pos), 0);
  }
}

}  // namespace
}  // namespace recmgr::testing
