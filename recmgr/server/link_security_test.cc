// A forged link cannot take the password. A fake server on 127.0.0.1 speaks just enough of the
// PostgreSQL startup protocol to ask for a clear-text password, and the password file has a
// line for every host (`*`): what the fake server receives shows whether the password left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/store/stores.h"
#include "recmgr/testing/temp_dir.h"

namespace recmgr {
namespace {

constexpr const char* kPassword = "pgpass-secret-7f3a";

// A listener on a free port of 127.0.0.1 that answers every connection as a server asking for a
// clear-text password, and keeps what clients sent. Bounded: it stops when told, and every wait
// on a socket gives up after a few seconds.
class FakeServer {
 public:
  FakeServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  int startups() const { return startups_; }
  // Waits (a few seconds at most) until every connection taken is dealt with.
  void Settle() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (finished_ < connections_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Everything the clients sent after the server asked for the password.
  std::string afterAsking() {
    std::lock_guard guard(mutex_);
    return afterAsking_;
  }

 private:
  static constexpr int kWaitMs = 3000;

  bool Readable(int fd) const {
    pollfd poll{fd, POLLIN, 0};
    return ::poll(&poll, 1, kWaitMs) == 1;
  }
  // Reads exactly `size` bytes, or false.
  bool Read(int fd, uint8_t* data, size_t size) const {
    while (size > 0) {
      if (!Readable(fd)) return false;
      const ssize_t got = ::recv(fd, data, size, 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  static uint32_t BigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  }

  void Serve() {
    while (!stop_) {
      pollfd poll{listener_, POLLIN, 0};
      if (::poll(&poll, 1, 50) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      Talk(client);
      ::close(client);
      ++finished_;
    }
  }

  void Talk(int client) {
    // Requests for TLS or GSS encryption are declined; the startup packet comes next.
    for (;;) {
      uint8_t head[8];
      if (!Read(client, head, sizeof head)) return;
      const uint32_t length = BigEndian32(head);
      const uint32_t code = BigEndian32(head + 4);
      if (length == 8 && (code == 80877103 || code == 80877104)) {
        const char no = 'N';
        if (::send(client, &no, 1, MSG_NOSIGNAL) != 1) return;
        continue;
      }
      if (length < 8 || length > 10000) return;
      std::vector<uint8_t> rest(length - 8);
      if (!Read(client, rest.data(), rest.size())) return;
      break;
    }
    ++startups_;
    // AuthenticationCleartextPassword: 'R', length 8, code 3.
    const uint8_t ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (::send(client, ask, sizeof ask, MSG_NOSIGNAL) != sizeof ask) return;
    std::string received;
    uint8_t buffer[512];
    while (Readable(client)) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
      // One whole message (a type byte, then its length) is all a client has to say.
      if (received.size() >= 5 &&
          received.size() >=
              1 + BigEndian32(reinterpret_cast<const uint8_t*>(received.data()) + 1)) {
        break;
      }
      if (received.size() > 4096) break;
    }
    std::lock_guard guard(mutex_);
    afterAsking_ += received;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> startups_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::string afterAsking_;
  std::thread thread_;
};

class LinkSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0) << "no listener on 127.0.0.1";
    // The password file a user keeps: one line for every server.
    const std::string passfile = temp_.File("pgpass");
    std::ofstream(passfile) << "*:*:*:*:" << kPassword << "\n";
    ::chmod(passfile.c_str(), 0600);
    saved_ = Saved("PGPASSFILE");
    setenv("PGPASSFILE", passfile.c_str(), 1);
    unsetenv(kAllowedServersVariable);
    // libpq's own environment must not decide the case.
    for (const char* variable : {"PGSSLMODE", "PGCHANNELBINDING", "PGGSSENCMODE"}) {
      unsetenv(variable);
    }
  }
  void TearDown() override {
    unsetenv(kAllowedServersVariable);
    unsetenv("PGSSLMODE");
    if (saved_) {
      setenv("PGPASSFILE", saved_->c_str(), 1);
    } else {
      unsetenv("PGPASSFILE");
    }
  }
  static std::optional<std::string> Saved(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }

  // A link naming the fake server, with `extra` keywords on its server line, written in the
  // shared directory; opened as any program opens a file.
  Status OpenForgedLink(const std::string& extra) {
    std::string why;
    LinkFile link;
    const std::string server = "host=127.0.0.1 port=" + std::to_string(server_.port()) +
                               " dbname=history user=clerk " + extra;
    EXPECT_EQ(ParseServerAddress(server, link.server, why), kStatusOk) << why;
    link.tableSet = "rm_0123456789abcdef";
    const std::string path = temp_.File("UpsHist.dat");
    EXPECT_EQ(WriteLinkFile(path, link), kStatusOk);
    std::unique_ptr<Store> store;
    const Status status = OpenStore(path, store);
    server_.Settle();
    return status;
  }

  FakeServer server_;
  testing::TempDir temp_{"link_security_"};
  std::optional<std::string> saved_;
};

TEST_F(LinkSecurityTest, WithoutProtectionTheFakeServerGetsThePassword) {
  // The attack the other cases stop: nothing in the link or the setting refuses it.
  EXPECT_NE(OpenForgedLink(""), kStatusOk);
  EXPECT_GE(server_.startups(), 1);
  EXPECT_NE(server_.afterAsking().find(kPassword), std::string::npos);
}

struct Protection {
  const char* name;
  const char* allowed;  // RECMGR_ALLOWED_SERVERS, or nullptr
  const char* sslmode;  // the site's PGSSLMODE, or nullptr
  const char* extra;    // keywords on the link's server line
  bool connects;        // whether the fake server sees a connection at all
};

TEST_F(LinkSecurityTest, NoPasswordLeavesWhereTheSiteDidNotMeanIt) {
  const Protection cases[] = {
      {"a server not allowed", "db.example:5432 127.0.0.1:1", nullptr, "", false},
      {"a server allowed on another port only", "127.0.0.1", nullptr, "", false},
      {"an allowed list that does not parse", "[::1", nullptr, "", false},
      {"channel binding required", nullptr, nullptr, "channel_binding=require", true},
      {"TLS required", nullptr, nullptr, "sslmode=require", true},
      {"the server's certificate checked", nullptr, nullptr, "sslmode=verify-full", true},
      {"the site's TLS, which the link does not name", nullptr, "verify-full", "", true},
      {"the site's TLS, which the link would lower", nullptr, "verify-full", "sslmode=disable",
       false},
  };
  for (const Protection& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_.connections();
    for (const auto& [variable, value] :
         {std::pair{kAllowedServersVariable, c.allowed}, std::pair{"PGSSLMODE", c.sslmode}}) {
      if (value != nullptr) {
        setenv(variable, value, 1);
      } else {
        unsetenv(variable);
      }
    }
    EXPECT_EQ(OpenForgedLink(c.extra), kStatusAccessDenied);
    EXPECT_EQ(server_.connections() > before, c.connects);
    EXPECT_EQ(server_.afterAsking().find(kPassword), std::string::npos);
  }
}

TEST_F(LinkSecurityTest, TheRefusalSaysWhyBeforeConnecting) {
  setenv(kAllowedServersVariable, "db.example:5432", 1);
  ServerAddress address;
  std::string why;
  ASSERT_EQ(ParseServerAddress(
                "host=127.0.0.1 port=" + std::to_string(server_.port()) + " dbname=history",
                address, why),
            kStatusOk);
  PgConnection db;
  EXPECT_EQ(db.Connect(address), kStatusAccessDenied);
  EXPECT_NE(db.lastError().find("is not among RECMGR_ALLOWED_SERVERS"), std::string::npos)
      << db.lastError();
  EXPECT_EQ(server_.connections(), 0);

  // Listed, the same address is reached (and the fake server then gets the password: the list
  // decides where it may go, not whether).
  setenv(kAllowedServersVariable,
         ("db.example:5432 127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  EXPECT_NE(db.Connect(address), kStatusOk);
  server_.Settle();
  EXPECT_EQ(server_.connections(), 1);
}

}  // namespace
}  // namespace recmgr
