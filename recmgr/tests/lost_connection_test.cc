// A server that is not there, or that ends the connection under an open file (a restart, a
// network failure): the next call makes a new connection; a handle that held nothing there goes
// on, one that held locks, an exclusive open or uncommitted writes answers 100 once, none
// answers 0 for what it did not do, and nothing committed is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recmgr/server/server_address.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {
namespace {

// A port of the loopback address where no one listens: one the system just handed out.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

using UnreachableServer = EngineFixture;

TEST_F(UnreachableServer, OpenAndCreateAnswer2AndCreateLeavesNoLink) {
  const std::string nowhere =
      "host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=history user=clerk";
  std::ofstream(Path("gone.dat")) << "histreform server file 1\nserver " << nowhere
                                  << "\ntables rm_0123456789abcdef\n";
  Block pos{};
  EXPECT_EQ(Open("gone.dat", pos), 2);

  setenv(kServerSettingVariable, nowhere.c_str(), 1);
  EXPECT_EQ(Create("new.dat", HistoryDefinition()), 2);
  unsetenv(kServerSettingVariable);
  EXPECT_FALSE(std::filesystem::exists(Path("new.dat")));
}

class LostConnectionOnServer : public ServerFixture {
 protected:
  void SetUp() override { StartOnServer({"A00001", "A00002", "A00003"}); }
};

TEST_F(LostConnectionOnServer, AHandleThatHeldNothingGoesOnAsIfNothingHappened) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(EndConnectionsHavingOpen(Path("h.dat")), 1);

  // Its place is found again by its key on the new connection.
  const Got next = Get(rmcall::kOpGetNext, pos, 0);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "A00002");
  EXPECT_EQ(Insert(pos, HistRecord("B00001")), 0);
  EXPECT_EQ(Close(pos), 0);

  // Its open marker was taken again at once: another process meets it as before.
  ASSERT_EQ(Open("h.dat", pos, -4), 0);
  PeerProcess peer(BTRV_PEER_PATH);
  EXPECT_EQ(peer.Ask("open " + Path("h.dat")), "85");
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(peer.Ask("open " + Path("h.dat")), "0");
  EXPECT_EQ(peer.Ask("get 5 B00001"), "0 T1");
}

TEST_F(LostConnectionOnServer, LocksAndUncommittedWritesGoneAnswer100OnceThenWorkGoesOn) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("B00001")), 0);  // in the open group, not yet committed
  // A record lock names this process's connection on the server.
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(EndConnectionsHoldingRecordLocks(Path("h.dat")), 1);

  // The call that meets the break did nothing, and says what went.
  EXPECT_EQ(Insert(pos, HistRecord("B00002")), rmcall::kStatusConnectionRemade);
  PeerProcess peer(BTRV_PEER_PATH);
  ASSERT_EQ(peer.Ask("open " + Path("h.dat")), "0");
  const std::string lockNoWait =
      "get " + std::to_string(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait) + " A00001";
  EXPECT_EQ(peer.Ask(lockNoWait), "0 T1") << "the lock went with the connection";
  EXPECT_EQ(peer.Ask("get 5 B00001"), "4") << "the write that went is not there";

  // Then work goes on, without a new open.
  EXPECT_EQ(Insert(pos, HistRecord("B00003")), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00003")).status, 0);
  EXPECT_EQ(Close(pos), 0);
  for (const char* id : {"A00001", "A00002", "A00003", "B00003"}) {
    EXPECT_EQ(peer.Ask(std::string("get 5 ") + id), "0 T1") << id;
  }
  EXPECT_EQ(peer.Ask("get 5 B00002"), "4");
}

TEST_F(LostConnectionOnServer, ATransactionItTookAnswers100UntilEndedAndAnotherCommits) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Service(rmcall::kOpBeginTran, pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("B00001")), 0);
  ASSERT_EQ(EndConnectionsHavingOpen(Path("h.dat")), 1);

  EXPECT_EQ(Insert(pos, HistRecord("B00002")), rmcall::kStatusConnectionRemade);
  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status,
            rmcall::kStatusConnectionRemade);
  EXPECT_EQ(Service(rmcall::kOpEndTran, pos), rmcall::kStatusConnectionRemade);

  ASSERT_EQ(Service(rmcall::kOpBeginTran, pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("B00003")), 0);
  ASSERT_EQ(Service(rmcall::kOpEndTran, pos), 0);
  EXPECT_EQ(Close(pos), 0);
  PeerProcess peer(BTRV_PEER_PATH);
  ASSERT_EQ(peer.Ask("open " + Path("h.dat")), "0");
  EXPECT_EQ(peer.Ask("get 5 B00001"), "4");
  EXPECT_EQ(peer.Ask("get 5 B00002"), "4");
  EXPECT_EQ(peer.Ask("get 5 B00003"), "0 T1");
}

TEST_F(LostConnectionOnServer, AnExclusiveOpenWhoseMarkerAnotherTookAnswersAsClosed) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos, -4), 0);
  ASSERT_EQ(EndConnectionsHavingOpen(Path("h.dat")), 1);
  PeerProcess peer(BTRV_PEER_PATH);
  ASSERT_EQ(peer.Ask("open " + Path("h.dat")), "0");  // in the gap, before any call of ours

  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, rmcall::kStatusFileNotOpen);
  EXPECT_EQ(Close(pos), rmcall::kStatusFileNotOpen);
  EXPECT_EQ(peer.Ask("get 5 A00001"), "0 T1");
}

}  // namespace
}  // namespace recmgr::testing
