#include "bench/server_bench_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"
#include "recmgr/testing/server_file.h"

namespace server_bench {

namespace fs = std::filesystem;
using bench::FindInsensitive;
using bench::Measure;

// ---- The server's own CPU time, when it runs on this machine as our throwaway server. ----

// The postmaster's process id, 0 when the server is not ours.
pid_t& ServerPid() {
  static pid_t pid = 0;
  return pid;
}

// The fields of /proc/PID/stat after the command: [0] state, [1] ppid, ... [11] utime,
// [12] stime, [13] cutime, [14] cstime (in clock ticks). Empty when the process is gone.
static std::vector<std::string> StatFields(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text;
  std::getline(in, text);
  std::vector<std::string> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  return fields.size() >= 15 ? fields : std::vector<std::string>();
}

static double Ticks(const std::vector<std::string>& fields, std::size_t from, std::size_t to) {
  double ticks = 0;
  for (std::size_t i = from; i <= to; ++i) ticks += std::stod(fields[i]);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The server's CPU so far: the postmaster, the backends it has reaped, and those alive.
double ServerCpuNow() {
  // A client's backend ends after the client: give it time to end and be reaped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string server = std::to_string(ServerPid());
  const std::vector<std::string> postmaster = StatFields("/proc/" + server + "/stat");
  if (postmaster.empty()) return 0;
  double total = Ticks(postmaster, 11, 14);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = StatFields(entry.path() / "stat");
    if (!fields.empty() && fields[1] == server) total += Ticks(fields, 11, 12);
  }
  return total;
}

// ---- Cleaning up: the scratch directory and the server, also on failure or a signal. ----

Cleanup& TheCleanup() {
  static Cleanup cleanup;
  return cleanup;
}
// The same commands as arrays of C strings, built once.
static std::vector<std::vector<char*>>& CleanupArgv() {
  static std::vector<std::vector<char*>> argv;
  return argv;
}

// The child processes running now: stopped first, so that none goes on against a server
// that is going away or tables being dropped.
std::vector<pid_t>& Running() {
  static std::vector<pid_t> running;
  return running;
}

static void StopRunning() {
  for (const pid_t child : Running()) ::kill(child, SIGKILL);
  for (const pid_t child : Running()) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Running().clear();
}

static void RunCleanupCommands() {
  for (std::vector<char*>& argv : CleanupArgv()) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void CleanUp() {
  Cleanup& cleanup = TheCleanup();
  if (cleanup.done || cleanup.owner != ::getpid()) return;
  cleanup.done = true;
  StopRunning();
  // Not from a signal handler: a server the setting names keeps what an interrupted run made.
  for (const fs::path& name : cleanup.links) {
    const std::string link = FindInsensitive(name.parent_path(), name.filename().string()).string();
    if (recmgr::testing::IsServerLink(link) && !recmgr::testing::DropServerTables(link)) {
      std::fprintf(stderr, "server_bench: the tables of %s could not be dropped\n", link.c_str());
    }
  }
  RunCleanupCommands();
}

extern "C" void OnSignal(int signal);
extern "C" void OnSignal(int signal) {
  if (TheCleanup().owner == ::getpid() && !TheCleanup().done) {
    TheCleanup().done = true;
    StopRunning();
    RunCleanupCommands();
  }
  ::_exit(128 + signal);
}

void AddCleanup(std::vector<std::string> command) {
  Cleanup& cleanup = TheCleanup();
  // The newest first: the server is stopped before the directory holding its state goes.
  cleanup.commands.insert(cleanup.commands.begin(), std::move(command));
  CleanupArgv().clear();
  for (std::vector<std::string>& stored : cleanup.commands) {
    std::vector<char*> argv;
    for (std::string& arg : stored) argv.push_back(arg.data());
    argv.push_back(nullptr);
    CleanupArgv().push_back(std::move(argv));
  }
}

void InstallCleanup() {
  // Both made before the exit handler is registered, so that they are destroyed after it runs.
  TheCleanup().owner = ::getpid();
  CleanupArgv().clear();
  Running().reserve(16);  // never reallocated while a signal handler may read it
  std::atexit(CleanUp);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "server_bench: %s\n", message.c_str());
  std::exit(1);  // the cleanup stops the server
}

// ---- Child processes. ----

void EnterChild(const ChildSetup& setup) {
  if (::chdir(setup.dir.c_str()) != 0) ::_exit(126);
  if (setup.server != nullptr) {
    ::setenv("RECMGR_SERVER", setup.server->c_str(), 1);
  } else {
    ::unsetenv("RECMGR_SERVER");
  }
}

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

double Seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

void CheckExit(int status, const std::string& what) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(what + " failed (" +
         (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         ")");
  }
}

// Runs `argv` as set up, its standard output kept (`output`) or thrown away; its times.
Measure RunChild(const std::vector<std::string>& argv, const ChildSetup& setup,
                 std::string* output) {
  std::fflush(stdout);  // nothing buffered may be written twice
  int pipe[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipe, O_CLOEXEC) != 0) Fail("pipe failed");
  const double serverStart = ServerPid() != 0 ? ServerCpuNow() : 0;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    EnterChild(setup);
    const int out = output != nullptr ? pipe[1] : ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
    Exec(argv);
  }
  Running().push_back(child);
  if (output != nullptr) {
    ::close(pipe[1]);
    output->clear();
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof(buffer))) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) Fail("wait failed");
  const auto end = std::chrono::steady_clock::now();
  std::erase(Running(), child);
  CheckExit(status, fs::path(argv[0]).filename().string() + " " +
                        (argv.size() > 1 ? argv[1] + " " : std::string()) + "in " +
                        setup.dir.string());
  return {std::chrono::duration<double>(end - start).count(),
          Seconds(usage.ru_utime) + Seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0,
          ServerPid() != 0 ? ServerCpuNow() - serverStart : -1};
}

}  // namespace server_bench
