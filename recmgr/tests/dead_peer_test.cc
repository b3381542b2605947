// A client cut off the network: it runs in a network namespace of the test's own, reaching a
// throwaway server over a veth link the test made, and holds a record lock when the link is cut.
// The server lets its lock go within 30 s (its keepalives and TCP user timeout), a call it makes
// meanwhile answers within the client's bound, and once the link is back it goes on. Skipped
// where namespaces cannot be made.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "recmgr/server/server_address.h"
#include "recmgr/server/server_session.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

using Seconds = std::chrono::duration<double>;

// Runs a command of our own text; answers whether it succeeded.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace and a veth pair into it, both ends addressed, removed again at the end.
class CutOffLink {
 public:
  CutOffLink() {
    const int id = static_cast<int>(::getpid() % 250);
    ns_ = "rmdead" + std::to_string(::getpid());
    host_ = "rmh" + std::to_string(::getpid() % 100000);
    client_ = "rmc" + std::to_string(::getpid() % 100000);
    hostAddress_ = "10.231." + std::to_string(id) + ".1";
    const std::string clientAddress = "10.231." + std::to_string(id) + ".2";
    made_ = Run("ip netns add " + ns_) &&
            Run("ip link add " + host_ + " type veth peer name " + client_) &&
            Run("ip link set " + client_ + " netns " + ns_) &&
            Run("ip addr add " + hostAddress_ + "/30 dev " + host_) &&
            Run("ip link set " + host_ + " up") &&
            Run(InNamespace("ip addr add " + clientAddress + "/30 dev " + client_)) &&
            Run(InNamespace("ip link set " + client_ + " up")) &&
            Run(InNamespace("ip link set lo up"));
  }
  ~CutOffLink() {
    Run("ip link del " + host_);
    Run("ip netns del " + ns_);
  }
  bool made() const { return made_; }
  const std::string& ns() const { return ns_; }
  const std::string& hostAddress() const { return hostAddress_; }
  std::string InNamespace(const std::string& command) const {
    return "ip netns exec " + ns_ + " " + command;
  }
  // Pulls the cable: nothing passes either way, and neither end is told.
  bool Cut() { return Run("ip link set " + host_ + " down"); }
  bool Mend() { return Run("ip link set " + host_ + " up"); }

 private:
  std::string ns_, host_, client_, hostAddress_;
  bool made_ = false;
};

class DeadPeerOnServer : public EngineFixture {
 protected:
  void SetUp() override {}
  void TearDown() override {
    engine_.reset();
    unsetenv(kServerSettingVariable);
  }
};

TEST_F(DeadPeerOnServer, ACutClientsLocksGoWithin30sAndItsCallAnswersWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  CutOffLink link;
  if (!link.made()) GTEST_SKIP() << "no network namespace and veth link could be made here";
  OwnTestServer server(TEST_SERVER_SCRIPT);
  std::string why;
  if (!server.Start("--listen " + link.hostAddress(), why)) {
    GTEST_SKIP() << "no server listening on the link could start: " << why;
  }
  setenv(kServerSettingVariable, server.Line("server").c_str(), 1);
  store_ = StoreKind::kServer;
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("h.dat", {"L00001", "R00001"}));

  // The client's link names the server by its end of the veth link.
  std::ifstream original(Path("h.dat"));
  std::stringstream text;
  text << original.rdbuf();
  std::string linkText = text.str();
  const std::string loopback = "host=127.0.0.1 ";
  ASSERT_NE(linkText.find(loopback), std::string::npos) << linkText;
  linkText.replace(linkText.find(loopback), loopback.size(), "host=" + link.hostAddress() + " ");
  std::ofstream(Path("far.dat")) << linkText;

  PeerProcess far("/usr/sbin/ip", "", {}, {"netns", "exec", link.ns(), BTRV_PEER_PATH});
  ASSERT_EQ(far.Ask("open " + Path("far.dat")), "0");
  const std::string lockNoWait =
      "get " + std::to_string(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait) + " L00001";
  ASSERT_EQ(far.Ask(lockNoWait), "0 T1");
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  const auto lock = [&] {
    return Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("L00001")).status;
  };
  ASSERT_EQ(lock(), rmcall::kStatusRecordLocked);

  ASSERT_TRUE(link.Cut());
  const auto cut = std::chrono::steady_clock::now();
  // A call made on the dead link: its answer is awaited apart, with a bound of our own.
  std::future<std::string> pending =
      std::async(std::launch::async, [&far] { return far.Ask("get 5 R00001"); });

  double freedAfter = -1;
  while (Seconds(std::chrono::steady_clock::now() - cut).count() < 40) {
    if (lock() == 0) {
      freedAfter = Seconds(std::chrono::steady_clock::now() - cut).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the call on the dead link never answered";
  const std::string answer = pending.get();
  const double answeredAfter = Seconds(std::chrono::steady_clock::now() - cut).count();
  std::cout << "dead client: its record lock freed after " << freedAfter
            << " s; its call on the dead link answered " << answer << " after " << answeredAfter
            << " s\n";
  EXPECT_GE(freedAfter, 0) << "its lock was still held after 40 s";
  EXPECT_LE(freedAfter, 30);
  // The bound: the dead peer's, then a reconnection's window and one round of tries.
  const double bound = kDeadPeerBoundSeconds + Seconds(ServerSession::kReconnectWindow).count() +
                       std::stod(kDefaultConnectTimeout);
  EXPECT_LE(answeredAfter, bound);
  EXPECT_EQ(answer, "2") << "no server could be reached";
  EXPECT_EQ(Close(pos), 0);

  // The link back, the client goes on: told once that its lock went, then as before.
  ASSERT_TRUE(link.Mend());
  std::string told;
  for (int i = 0; i < 20 && (told = far.Ask("get 5 R00001")) == "2"; ++i) {
  }
  EXPECT_EQ(told, std::to_string(rmcall::kStatusConnectionRemade));
  EXPECT_EQ(far.Ask("get 5 R00001"), "0 T1");
  EXPECT_EQ(far.Ask(lockNoWait), "0 T1");
  EXPECT_EQ(far.Ask("close"), "0");
}

}  // namespace
}  // namespace recmgr::testing
