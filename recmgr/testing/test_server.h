// The throwaway PostgreSQL server of the tests (tools/test-server.sh). CTest starts it before
// the cases that need it and sets HISTREFORM_TEST_SERVER_DIR to its state directory, which holds
// `server` (the server setting text, one line) and `pgpass` (the test role's password, for
// libpq). A case that needs the server begins with RECMGR_TEST_SERVER_OR_SKIP(address): run by
// hand without the variable it is skipped; with the variable set but no usable state it fails,
// so that a suite meant to reach the server never passes without it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "recmgr/server/server_address.h"

namespace recmgr::testing {

inline constexpr const char* kTestServerDirVariable = "HISTREFORM_TEST_SERVER_DIR";

struct TestServerLookup {
  bool configured = false;               // the variable is set
  std::optional<ServerAddress> address;  // the server, when its state reads well
  std::string why;                       // otherwise, why not
};

// Reads the state directory named by HISTREFORM_TEST_SERVER_DIR, and points libpq at its
// password file (PGPASSFILE, for this process and the processes it starts).
inline TestServerLookup LookUpTestServer() {
  TestServerLookup lookup;
  const char* dir = std::getenv(kTestServerDirVariable);
  if (dir == nullptr || *dir == '\0') {
    lookup.why = std::string(kTestServerDirVariable) + " is not set: no test server";
    return lookup;
  }
  lookup.configured = true;
  const std::string state(dir);
  std::ifstream file(state + "/server");
  std::string line;
  if (!std::getline(file, line)) {
    lookup.why = "the test server's state " + state + "/server cannot be read";
    return lookup;
  }
  ServerAddress address;
  if (!ParseServerAddress(line, address, lookup.why).ok()) {
    lookup.why = state + "/server: " + lookup.why;
    return lookup;
  }
  setenv("PGPASSFILE", (state + "/pgpass").c_str(), 1);
  lookup.address = address;
  return lookup;
}

// The address of the test server's superuser, over its socket directory (the state's `admin`
// file), for a case that makes roles and databases of its own; nothing without one.
inline std::optional<ServerAddress> TestServerAdminAddress() {
  const char* dir = std::getenv(kTestServerDirVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::ifstream file(std::string(dir) + "/admin");
  std::string line;
  ServerAddress address;
  std::string why;
  if (!std::getline(file, line) || !ParseServerAddress(line, address, why).ok()) {
    return std::nullopt;
  }
  return address;
}

// The test server's address, or nothing.
inline std::optional<ServerAddress> TestServerAddress() {
  return LookUpTestServer().address;
}

// A throwaway server of one case's own (a primary and a standby, one listening on a test's own
// link), started with tools/test-server.sh `script` and stopped when it goes.
class OwnTestServer {
 public:
  explicit OwnTestServer(std::string script) : script_(std::move(script)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "recmgr_server_XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) state_ = pattern;
  }
  OwnTestServer(const OwnTestServer&) = delete;
  OwnTestServer& operator=(const OwnTestServer&) = delete;
  ~OwnTestServer() {
    if (started_) static_cast<void>(Command("stop"));
    std::error_code ignored;
    if (!state_.empty()) std::filesystem::remove_all(state_, ignored);
  }

  // Starts it with the script's `options` (--standby sync, --listen ADDR, ...): false, with the
  // script's output in `why`, where it cannot start here. Points libpq at its password file.
  bool Start(const std::string& options, std::string& why) {
    if (state_.empty() || Command("start " + options, &why) != 0) return false;
    started_ = true;
    setenv("PGPASSFILE", File("pgpass").c_str(), 1);
    return true;
  }
  // Runs the script's `command` (kill-primary, promote, ...) on it: its exit status.
  int Command(const std::string& command, std::string* out = nullptr) {
    const std::string line = script_ + " " + command + " " + state_ + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    if (out != nullptr) *out = text;
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string File(const std::string& name) const { return state_ + "/" + name; }
  // The first line of the state file `name` (server, failover, admin): empty when there is none.
  std::string Line(const std::string& name) const {
    std::ifstream file(File(name));
    std::string line;
    std::getline(file, line);
    return line;
  }

 private:
  std::string script_;
  std::string state_;
  bool started_ = false;
};

}  // namespace recmgr::testing

// Declares `variable`, the test server's address; skips the case where no server is configured
// and fails it where one is configured but cannot be found. For a TEST body or SetUp().
#define RECMGR_TEST_SERVER_OR_SKIP(variable)                                                   \
  ::recmgr::ServerAddress variable;                                                            \
  {                                                                                            \
    const ::recmgr::testing::TestServerLookup lookup_ = ::recmgr::testing::LookUpTestServer(); \
    if (!lookup_.configured) GTEST_SKIP() << lookup_.why;                                      \
    ASSERT_TRUE(lookup_.address.has_value()) << lookup_.why;                                   \
    variable = *lookup_.address;                                                               \
  }
