// What the benchmark programs share: a child run and measured, medians of runs, fresh copies of
// a file and finding a file by its name regardless of case.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the child
  double peakMiB = 0;
  double serverCpu = -1;  // the server's user + system seconds meanwhile; < 0 when unknown
};

// "PROGRAM: MESSAGE" on standard error, then exit 1; the program's name is set once.
void SetProgramName(const char* name);
[[noreturn]] void Fail(const std::string& message);

// Runs `argv` in `dir` with standard input from `input` (none: as this program's) and standard
// output into `output` (none: /dev/null); its times and peak memory. A child that fails ends
// the benchmark.
Measure RunChild(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::filesystem::path& input = {}, const std::filesystem::path& output = {});

double Median(std::vector<double> values);
// The medians of `runs`' wall, CPU and server CPU times, and their highest peak.
Measure MedianOf(const std::vector<Measure>& runs);

// Empties `dir` and copies `source` into it as `name`.
void FreshCopy(const std::filesystem::path& source, const std::filesystem::path& dir,
               const std::string& name = "UpsHist.dat");

// The entry of `dir` whose name is `name` regardless of case (`dir / name` when none is).
std::filesystem::path FindInsensitive(const std::filesystem::path& dir, const std::string& name);

}  // namespace bench
