// Several machines sharing one server file: client processes that reach the server over TCP on
// the loopback address, each in a working directory of its own (machine-a/, machine-b/), open
// the file through one shared directory of links (../links/), as workstations open the links on
// a network drive. They run without the server setting: the link says where the file is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

class SeveralMachinesOnServer : public EngineFixture {
 protected:
  void SetUp() override {
    RECMGR_TEST_SERVER_OR_SKIP(address);
    // The test server is reached over TCP: its address is the loopback's, not a socket path.
    ASSERT_EQ(address.host, "127.0.0.1");
    UseStore(StoreKind::kServer);
    store_ = StoreKind::kServer;
    StartEngine();
    for (const char* dir : {"links", "machine-a", "machine-b"}) {
      std::filesystem::create_directory(Path(dir));
    }
    ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("links/Shared.dat", {"A00001", "A00002", "A00003"}));
  }
  void TearDown() override {
    EngineFixture::TearDown();
    DropServerFilesUnder(dir_);
    UseStore(StoreKind::kLocal);
  }

  // A client on machine `name`, with the file open by its relative name there.
  std::unique_ptr<PeerProcess> Client(const std::string& name, const std::string& file) {
    auto client = std::make_unique<PeerProcess>(BTRV_PEER_PATH, Path("machine-" + name),
                                                std::vector<std::string>{kServerSettingVariable});
    EXPECT_EQ(client->Ask("open ../links/" + file), "0") << name;
    return client;
  }
};

TEST_F(SeveralMachinesOnServer, ClientsContendForLocksSeeEachOthersCommitsAndDieFreeingThem) {
  std::unique_ptr<PeerProcess> a = Client("a", "Shared.dat");
  std::unique_ptr<PeerProcess> b = Client("b", "SHARED.DAT");  // names are found in any case
  const std::string shared = Path("links/Shared.dat");

  // A single lock of one machine refuses the other's no-wait locks, not its plain reads.
  ASSERT_EQ(a->Ask("get 205 A00002"), "0 T1");
  EXPECT_EQ(b->Ask("get 205 A00002"), "84");
  EXPECT_EQ(b->Ask("get 405 A00002"), "84");
  EXPECT_EQ(b->Ask("get 5 A00002"), "0 T1");

  // A waiting request is granted once the holder's update lets go, and reads that update.
  b->Send("get 105 A00002");
  ASSERT_EQ(b->Read(), "waiting");
  WaitUntilWaitingForRecordLock(*b, shared);
  ASSERT_EQ(a->Ask("update fromA"), "0");
  EXPECT_EQ(b->Read(), "0 fromA");
  EXPECT_EQ(a->Ask("get 205 A00002"), "84");  // now b's

  // What b commits, a reads.
  ASSERT_EQ(b->Ask("update fromB"), "0");
  EXPECT_EQ(a->Ask("get 205 A00002"), "0 fromB");
  ASSERT_EQ(a->Ask("unlock 0"), "0");

  // A killed machine's locks go with its connection: a wait on one is granted, a no-wait
  // request on another succeeds.
  ASSERT_EQ(a->Ask("get 405 A00001"), "0 T1");
  ASSERT_EQ(a->Ask("get 405 A00003"), "0 T1");
  b->Send("get 105 A00001");
  ASSERT_EQ(b->Read(), "waiting");
  WaitUntilWaitingForRecordLock(*b, shared);
  a->Kill();
  EXPECT_EQ(b->Read(), "0 T1");
  EXPECT_EQ(b->Ask("get 405 A00003"), "0 T1");

  // A machine that comes later sees every commit, and the locks of the one still there.
  std::unique_ptr<PeerProcess> c = Client("a", "shared.dat");
  EXPECT_EQ(c->Ask("get 5 A00002"), "0 fromB");
  EXPECT_EQ(c->Ask("get 205 A00003"), "84");
}

}  // namespace
}  // namespace recmgr::testing
