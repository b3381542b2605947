// rmutil load of the same records in the counted format and as raw fixed-length bytes.
//
// Makes a history file of N records with `histtool gen`, saves its records both ways with
// `rmutil save`, then, alternating, loads each into a new, empty file made from the history
// file's description (`rmutil create`, not timed). Each load runs as a child process, so that
// its wall time, CPU time and peak memory are its own. The last line is `ratio X.XX`: the
// counted load's median wall time over the raw load's.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "recmgr/check.h"
#include "recmgr/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bench::Fail;
using bench::Measure;
using bench::RunChild;

constexpr const char* kUsage =
    "Usage: load_bench [--records N] [--runs R]\n"
    "  Makes a layout-1 history file of N records (default 1000000), saves them raw and in the\n"
    "  counted format, then loads each into a new empty file R times (default 3), alternating.\n"
    "  Prints each run, the medians and, last, the ratio of the counted load's median wall time\n"
    "  to the raw load's.\n";

struct Side {
  const char* name;
  std::vector<std::string> args;  // after "rmutil load"
  fs::path input;
  std::vector<Measure> runs;
};

void PrintMeasure(const char* label, const char* name, const Measure& m, long records) {
  std::printf("%-7s %-8s wall %7.2f s  cpu %7.2f s  %6.2f us/record  peak %6.1f MiB\n", label, name,
              m.wall, m.cpu, m.wall * 1e6 / double(records), m.peakMiB);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("load_bench");
  long records = 1'000'000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) {
      records = std::atol(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  if (records < 1 || records > 2'600'000 || runs < 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const recmgr::testing::TempDir scratch("load_bench_");
  const fs::path dir = scratch.path();
  std::printf(
      "load_bench: %ld layout-1 records, rmutil load counted against raw, %d runs each, "
      "alternating\n",
      records, runs);
  const Measure made = RunChild(
      {HISTTOOL_PATH, "gen", "--layout", "1", "--records", std::to_string(records), "source.dat"},
      dir);
  std::printf("source: histtool gen in %.2f s\n", made.wall);
  RunChild({RMUTIL_PATH, "save", "source.dat"}, dir, {}, dir / "records.raw");
  RunChild({RMUTIL_PATH, "save", "--format", "counted", "source.dat"}, dir, {},
           dir / "records.txt");
  std::printf("inputs: %ju bytes raw, %ju bytes counted\n",
              static_cast<uintmax_t>(fs::file_size(dir / "records.raw")),
              static_cast<uintmax_t>(fs::file_size(dir / "records.txt")));

  Side raw{"raw", {}, dir / "records.raw", {}};
  Side counted{"counted", {"--format", "counted"}, dir / "records.txt", {}};
  const std::string description = std::string(DESCRIPTIONS_DIR) + "/history-layout1.desc";
  const fs::path target = dir / "target";
  for (int run = 1; run <= runs; ++run) {
    // Every other run the counted load goes first, so that neither meets a warmer machine always.
    for (Side* side : run % 2 == 1 ? std::vector{&raw, &counted} : std::vector{&counted, &raw}) {
      fs::remove_all(target);
      fs::create_directories(target);
      RunChild({RMUTIL_PATH, "create", "UpsHist.dat", description}, target);
      std::vector<std::string> load = {RMUTIL_PATH, "load"};
      load.insert(load.end(), side->args.begin(), side->args.end());
      load.push_back("UpsHist.dat");
      side->runs.push_back(RunChild(load, target, side->input));
      PrintMeasure(("run " + std::to_string(run)).c_str(), side->name, side->runs.back(), records);
      if (run == 1) {
        const recmgr::CheckReport report = recmgr::CheckFile((target / "UpsHist.dat").string());
        if (!report.ok || report.records != static_cast<uint64_t>(records)) {
          Fail(std::string("the ") + side->name + " load's file does not check: " + report.detail);
        }
      }
    }
  }
  const Measure r = bench::MedianOf(raw.runs);
  const Measure c = bench::MedianOf(counted.runs);
  PrintMeasure("median", "raw", r, records);
  PrintMeasure("median", "counted", c, records);
  std::printf("ratio %.2f\n", c.wall / r.wall);
  return 0;
}
