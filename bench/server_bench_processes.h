// The processes of server_bench: the server's own CPU time, the cleanup that stops children and
// the server also on failure or a signal, and running one child program with its measure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace server_bench {

// The postmaster's process id, 0 when the server is not ours.
pid_t& ServerPid();
// The server's CPU so far: the postmaster, the backends it has reaped, and those alive.
double ServerCpuNow();

// Commands prepared before anything can fail, so that a signal handler only forks and execs.
struct Cleanup {
  pid_t owner = 0;
  std::vector<std::filesystem::path> links;        // server files whose tables are dropped first
  std::vector<std::vector<std::string>> commands;  // run in order, each waited for
  bool done = false;
};
Cleanup& TheCleanup();
// The child processes running now: stopped first by the cleanup.
std::vector<pid_t>& Running();
// Adds `command` to run at the cleanup, before those added earlier.
void AddCleanup(std::vector<std::string> command);
// Stops the children, drops the tables of the links named and runs the commands, once.
void CleanUp();
// Makes the cleanup run at exit and on SIGINT, SIGTERM and SIGHUP.
void InstallCleanup();

[[noreturn]] void Fail(const std::string& message);

// Where a child's files go and which server its creates use.
struct ChildSetup {
  std::filesystem::path dir;
  const std::string* server = nullptr;  // RECMGR_SERVER for the child, or none
};
// Moves this process into `setup` (a forked child before it execs).
void EnterChild(const ChildSetup& setup);
[[noreturn]] void Exec(const std::vector<std::string>& argv);
double Seconds(const timeval& t);
// Fails the run unless `status` is a clean exit of `what`.
void CheckExit(int status, const std::string& what);
// Runs `argv` as set up, its standard output kept (`output`) or thrown away; its times.
bench::Measure RunChild(const std::vector<std::string>& argv, const ChildSetup& setup,
                        std::string* output = nullptr);

}  // namespace server_bench
