// What the benchmark programs that time other programs share: a child process run and measured,
// medians, and names found regardless of case.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  double peakMiB = 0;
};

// "PROGRAM: MESSAGE" on standard error, then exit 1. The program's name is set once.
void SetProgramName(const char* name);
[[noreturn]] void Fail(const std::string& message);

// Runs `argv` in `dir` with standard input from `input` (none: as this program's) and standard
// output into `output` (none: /dev/null); its times and peak memory. A child that fails ends
// the benchmark.
Measure RunChild(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::filesystem::path& input = {}, const std::filesystem::path& output = {});

double Median(std::vector<double> values);
// The median wall and CPU times of `runs`, and their largest peak.
Measure MedianOf(const std::vector<Measure>& runs);

// The entry of `dir` whose name is `name` regardless of case (`dir / name` when there is none).
std::filesystem::path FindInsensitive(const std::filesystem::path& dir, const std::string& name);

}  // namespace bench
