// A server that is not there, or that ends the connection under an open file (a restart, a
// network failure): the calls answer a status, none answers 0 for what it did not do, and
// nothing committed is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/server/server_address.h"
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

class LostConnectionOnServer : public EngineFixture {
 protected:
  void SetUp() override {
    UseStore(StoreKind::kServer);
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = StoreKind::kServer;
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"}));
  }
  void TearDown() override {
    EngineFixture::TearDown();
    DropServerFilesUnder(dir_);
    UseStore(StoreKind::kLocal);
  }
};

TEST_F(LostConnectionOnServer, CallsAfterItAnswer2AndNothingCommittedIsLost) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("B00001")), 0);  // in the open group, not yet committed
  // A record lock names this process's connection on the server.
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(EndConnectionsHoldingRecordLocks(Path("h.dat")), 1);

  const int16_t insert = Insert(pos, HistRecord("B00002"));
  EXPECT_EQ(insert, 2);
  const int16_t close = Close(pos);
  EXPECT_EQ(close, 2) << "the group with B00001 went with the connection";

  // Another process finds what was committed before, and the writes answered 0 only where
  // nothing said otherwise.
  PeerProcess peer(BTRV_PEER_PATH);
  ASSERT_EQ(peer.Ask("open " + Path("h.dat")), "0");
  for (const char* id : {"A00001", "A00002", "A00003"}) {
    EXPECT_EQ(peer.Ask(std::string("get 5 ") + id), "0 T1") << id;
  }
  if (close == 0) {
    EXPECT_EQ(peer.Ask("get 5 B00001"), "0 T1") << "answered 0, then lost";
  }
  if (insert == 0 && close == 0) {
    EXPECT_EQ(peer.Ask("get 5 B00002"), "0 T1") << "answered 0, then lost";
  }

  // Once its files are closed, the process reaches the server again.
  StartEngine();
  ASSERT_EQ(Open("h.dat", pos), 0);
  EXPECT_EQ(Insert(pos, HistRecord("C00001")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(peer.Ask("get 5 C00001"), "0 T1");
}

}  // namespace
}  // namespace recmgr::testing
