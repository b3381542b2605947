// What one process writes and another reads, locks or replaces, through BTRV: a helper program
// is the other process.
#include <gtest/gtest.h>

#include "recmgr/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {
namespace {

std::string Key(const std::string& id) {
  return id + std::string(64 - id.size(), ' ');
}

std::string Text1(const Got& got) {
  std::string text(got.data.begin() + 6, got.data.begin() + 36);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

class WritesBetweenProcesses : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Create("shared.dat", HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(Open("shared.dat", pos), 0);
    for (const char* id : {"A00001", "A00002", "A00003"}) ASSERT_EQ(Insert(pos, HistRecord(id)), 0);
    ASSERT_EQ(Close(pos), 0);  // committed: the peer sees the records
    ASSERT_EQ(peer_.Ask("open " + Path("shared.dat")), "0");
  }

  PeerProcess peer_{BTRV_PEER_PATH};
};

TEST_F(WritesBetweenProcesses, CreateRefusesAFileOpenInAnotherProcess) {
  EXPECT_EQ(Create("shared.dat", HistoryDefinition()), 85);
  // The peer's file is still the one in place: what it writes is kept.
  ASSERT_EQ(peer_.Ask("get 5 A00001"), "0 T1");
  ASSERT_EQ(peer_.Ask("update kept"), "0");
  ASSERT_EQ(peer_.Ask("close"), "0");
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  const Got got = Get(5, pos, 0, Key("A00001"));
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(Text1(got), "kept");
  ASSERT_EQ(Close(pos), 0);
  EXPECT_EQ(Create("shared.dat", HistoryDefinition()), 0);  // open nowhere now
}

TEST_F(WritesBetweenProcesses, LockedReadReturnsTheRecordAsCommittedNow) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Get(12, pos, 0).status, 0);  // get first: the read may stay open for get next
  ASSERT_EQ(peer_.Ask("get 5 A00002"), "0 T1");
  ASSERT_EQ(peer_.Ask("update theirs"), "0");
  ASSERT_EQ(peer_.Ask("close"), "0");  // committed

  const Got locked = Get(6 + 200, pos, 0);
  ASSERT_EQ(locked.status, 0);
  EXPECT_EQ(IdOf(locked.data), "A00002");
  EXPECT_EQ(Text1(locked), "theirs");
}

}  // namespace
}  // namespace recmgr::testing
