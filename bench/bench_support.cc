/*
 * Runs programs as child processes and reduces their timings to medians, with helpers that prepare
 * and find the files they work on. RunChild forks, redirects and executes, then turns the child's
 * resource usage into a Measure; MedianOf later folds several of these into one. Errors it checks
 * for end in Fail, which exits the whole benchmark under the name last set.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

namespace {

const char* programName = "bench";

}  // namespace

// Keeps the pointer, not a copy, so the text must outlive every later Fail.
void SetProgramName(const char* name) {
  programName = name;
}

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", programName, message.c_str());
  std::exit(1);
}

Measure RunChild(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& input,
                 const fs::path& output) {
  std::fflush(stdout);  // nothing buffered may be written twice
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    // Comes before the files are opened, so relative input, output and program paths resolve
    // inside `dir`. The child leaves by _exit, which skips the exit handlers inherited from the
    // parent.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::FILE* out = std::freopen(output.empty() ? "/dev/null" : output.c_str(), "w", stdout);
    if (out == nullptr) ::_exit(126);
    if (!input.empty()) {
      const int fd = ::open(input.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(126);
      ::close(fd);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) Fail("wait failed");
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status: an exit code of 2 shows as 512.
    Fail(argv[0] + " failed in " + dir.string() + " (status " + std::to_string(status) + ")");
  }
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  // serverCpu is left at its default of -1, unknown. Linux reports ru_maxrss in KiB, hence the
  // division.
  return {std::chrono::duration<double>(end - start).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Needs at least one value. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Measure MedianOf(const std::vector<Measure>& runs) {
  std::vector<double> wall, cpu, peak, server;
  for (const Measure& m : runs) {
    wall.push_back(m.wall);
    cpu.push_back(m.cpu);
    peak.push_back(m.peakMiB);
    server.push_back(m.serverCpu);
  }
  return {Median(wall), Median(cpu), *std::max_element(peak.begin(), peak.end()), Median(server)};
}

void FreshCopy(const fs::path& source, const fs::path& dir, const std::string& name) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(source, dir / name);
}

fs::path FindInsensitive(const fs::path& dir, const std::string& name) {
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0) return entry.path();
  }
  return dir / name;
}

}  // namespace bench
