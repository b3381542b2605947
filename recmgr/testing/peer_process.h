// A second process for tests: a helper program started by fork and exec, driven one line at a
// time through pipes (a command in, one answer line out), so that tests synchronise on answers
// and never on sleeps.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace recmgr::testing {

class PeerProcess {
 public:
  explicit PeerProcess(const std::string& program) : PeerProcess(program, "", {}) {}
  // Started in `directory` (when not empty), without the environment variables `drop`, with
  // `args` after its name (a program that runs another, such as `ip netns exec`).
  PeerProcess(const std::string& program, const std::string& directory,
              const std::vector<std::string>& drop, const std::vector<std::string>& args = {}) {
    // The environment is made before the fork: only async-signal-safe calls come after it.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const std::string name = variable.substr(0, variable.find('='));
      if (std::find(drop.begin(), drop.end(), name) == drop.end()) variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (in_ >= 0) close(in_);  // end of input: the helper leaves
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Sends one command line.
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("peer gone");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads one answer line (without its newline); "<eof>" when the helper has gone.
  std::string Read() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = read(out_, &c, 1);
      if (n <= 0) return line.empty() ? "<eof>" : line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::string Ask(const std::string& line) {
    Send(line);
    return Read();
  }

  // Waits until the helper's main thread sits in one of the system calls `calls` (as
  // /proc/PID/syscall shows it): a call sent to it has got as far as blocking there. The
  // helper's own answers are the only other signal, and a blocked call gives none.
  void WaitUntilBlockedIn(const std::vector<long>& calls) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    for (;;) {
      std::ifstream in(path);
      std::string first;  // the call's number, or "running"
      if (!(in >> first)) throw std::runtime_error("cannot read " + path);
      const bool number = first.find_first_not_of("0123456789") == std::string::npos;
      if (number && std::find(calls.begin(), calls.end(), std::stol(first)) != calls.end()) return;
      std::this_thread::yield();
    }
  }
  // The calls a helper blocks in while it waits for a record lock, or for SQLite's write lock
  // (its busy handler sleeps between tries).
  static std::vector<long> LockWaitCalls() { return {SYS_fcntl}; }
  static std::vector<long> SleepCalls() { return {SYS_nanosleep, SYS_clock_nanosleep}; }

  // Kills the helper and waits until it is gone, so that the kernel has released its locks.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace recmgr::testing
