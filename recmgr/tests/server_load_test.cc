// A first load into a new server file holds its rows back and sends them by COPY: its unique
// keys are checked by the load itself, and must still answer 5 at once, whatever wrote the
// value before (an earlier row of the load, or an update made during it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "recmgr/server/server_address.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/store_kind.h"
#include "recmgr/testing/test_server.h"
#include "rmcall/operations.h"

namespace recmgr::testing {
namespace {

class ServerLoadOnServer : public EngineFixture {
 protected:
  void SetUp() override {
    RECMGR_TEST_SERVER_OR_SKIP(address);
    setenv(kServerSettingVariable, ServerAddressText(address).c_str(), 1);
    EngineFixture::SetUp();
  }
  void TearDown() override {
    EngineFixture::TearDown();
    unsetenv(kServerSettingVariable);
  }

  std::vector<std::string> IdsOnKey0(const std::string& name) {
    Block pos{};
    EXPECT_EQ(Open(name, pos), 0);
    std::vector<std::string> ids = Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0);
    EXPECT_EQ(Close(pos), 0);
    return ids;
  }
};

TEST_F(ServerLoadOnServer, ADuplicateInsideTheLoadIsRefusedAtOnceAndTheLoadGoesOn) {
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  EXPECT_EQ(Insert(pos, HistRecord("A00001")), 0);
  EXPECT_EQ(Insert(pos, HistRecord("A00002")), 0);
  EXPECT_EQ(Insert(pos, HistRecord("A00001")), 5);
  EXPECT_EQ(Insert(pos, HistRecord("A00003")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(IdsOnKey0("load.dat"), (std::vector<std::string>{"A00001", "A00002", "A00003"}));
}

TEST_F(ServerLoadOnServer, AValueAnUpdateWroteDuringTheLoadIsRefusedToALaterRow) {
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("A00001")), 0);
  ASSERT_EQ(Insert(pos, HistRecord("A00002")), 0);
  // Key 0 keeps its index through the load: reading through it does not end the load.
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00002")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00009")), 0);
  EXPECT_EQ(Insert(pos, HistRecord("A00009")), 5);
  EXPECT_EQ(Insert(pos, HistRecord("A00004")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(IdsOnKey0("load.dat"), (std::vector<std::string>{"A00001", "A00004", "A00009"}));
}

// A load's COPY stays open on the connection the process's server files share: a call on
// another file ends it first, and the load goes on with a COPY of its own, losing no row.
TEST_F(ServerLoadOnServer, CallsOnAnotherFileBetweenTheLoadsRowsLoseNone) {
  ASSERT_EQ(Create("other.dat", HistoryDefinition()), 0);
  Block other{};
  ASSERT_EQ(Open("other.dat", other), 0);
  ASSERT_EQ(Insert(other, HistRecord("B00001")), 0);
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 3000; ++i) {
    char id[8];
    std::snprintf(id, sizeof(id), "A%05d", i);
    expected.emplace_back(id);
    ASSERT_EQ(Insert(pos, HistRecord(id)), 0) << id;
    if (i % 1000 == 0) {
      ASSERT_EQ(Get(rmcall::kOpGetEqual, other, 0, Key("B00001")).status, 0);
    }
  }
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(Close(other), 0);
  EXPECT_EQ(IdsOnKey0("load.dat"), expected);
}

// A COPY the server refuses midway (here a check the tables were given behind the record
// manager's back) is answered by a later call of the load, never taken for success, and what
// was committed is whole.
TEST_F(ServerLoadOnServer, ALoadsCopyTheServerRefusesIsAnswered) {
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  ASSERT_TRUE(ExecuteOnFile(Path("load.dat"),
                            "ALTER TABLE {records} ADD CONSTRAINT refuse CHECK (id < 2000)"));
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  int refused = 0;
  for (int i = 1; i <= 3000; ++i) {
    char id[8];
    std::snprintf(id, sizeof(id), "A%05d", i);
    if (Insert(pos, HistRecord(id)) != 0) ++refused;
  }
  if (Close(pos) != 0) ++refused;
  EXPECT_GT(refused, 0);
  const int64_t committed = CommittedRecords(Path("load.dat"));
  EXPECT_GE(committed, 0);
  EXPECT_LT(committed, 2000);
  ExpectFileChecks(Path("load.dat"), static_cast<uint64_t>(committed));
}

}  // namespace
}  // namespace recmgr::testing
