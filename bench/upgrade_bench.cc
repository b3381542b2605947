// The upgrade against the same copy written directly on SQLite.
//
// Makes a history file of N records with `histtool gen`, then, alternating, runs `reform2` (or
// `reform3`) on a copy of it and the anchor on another copy: a loop directly on SQLite
// (recmgr/testing/direct_file.h) that reads the old file in key-0 order, carries each record to
// the next layout and inserts it, with its key columns, into a new file of the same schema,
// indexes and pragmas, in one transaction; and the same anchor with its indexes built after the
// load (dropped at the start, each built by one sort before the commit). Each side runs as a
// child process, so that its wall time, CPU time and peak memory are its own. Each size given is
// measured in turn; the last lines are the upgrade's cost per record at the largest size against
// the smallest, its highest peak memory, and the ratios of its median wall time to each anchor's
// at each size.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "recmgr/check.h"
#include "recmgr/resident.h"
#include "recmgr/testing/direct_file.h"
#include "recmgr/testing/history_file.h"
#include "recmgr/testing/temp_dir.h"
#include "reform/hist_layouts.h"

namespace {

namespace fs = std::filesystem;
using bench::Fail;
using bench::FindInsensitive;
using bench::FreshCopy;
using bench::Measure;
using bench::MedianOf;
using bench::RunChild;

constexpr const char* kUsage =
    "Usage: upgrade_bench [--records N[,N...]] [--runs R] [--layout 1|2] [--verify]\n"
    "  For each N (default 100000,1000000,2600000; at most 2600000) makes a history file of N\n"
    "  records of layout 1 (reform2) or 2 (reform3), then runs the upgrade and the direct-SQLite\n"
    "  anchor (with its indexes in place, and built after the load) on copies of it, R times\n"
    "  each (default 3), in turn. Prints each run and the medians and, last, the upgrade's cost\n"
    "  per record at the largest N against the smallest, its highest peak memory and the ratios\n"
    "  of its median wall time to each anchor's at each N. --verify checks the results once.\n";

struct Options {
  std::vector<long> records = {100'000, 1'000'000, 2'600'000};
  int runs = 3;
  int layout = 1;
  bool verify = false;
};

// ---- The anchor: run as this program with --anchor, in the run's directory. ----

// Reads old.dat in key-0 order and writes new.dat directly on SQLite: the record manager's
// schema, settings, key columns and record checksums of the history file, every record in one
// transaction (with `indexesAfterLoad`, the indexes built at its end).
int RunAnchor(int layout, bool indexesAfterLoad) {
  const std::size_t oldLength = layout == 1 ? reform::kRecLenV1 : reform::kRecLenV2;
  const std::size_t newLength = layout == 1 ? reform::kRecLenV2 : reform::kRecLenV3;
  try {
    recmgr::testing::DirectFileWriter out(
        "new.dat", recmgr::testing::HistoryDefinition(static_cast<uint16_t>(newLength)),
        indexesAfterLoad);
    recmgr::testing::DirectKeyScan in("old.dat");
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof(outBuffer));
    uint8_t record[reform::kRecLenV3];
    for (std::span<const uint8_t> old = in.Next(); !old.empty(); old = in.Next()) {
      if (old.size() != oldLength) Fail("anchor: a record of the wrong length");
      reform::CarryBytesToNextLayout(layout, old, record);
      std::fwrite(record, 1, 6, stdout);
      std::fputs("\r\n", stdout);
      out.Insert({record, newLength});
    }
    out.Commit();
  } catch (const std::exception& e) {
    Fail(std::string("anchor: ") + e.what());
  }
  std::fflush(stdout);
  return 0;
}

// ---- The comparison. ----

struct Side {
  std::string name;
  std::vector<Measure> runs;
};

void PrintRun(int run, const Side& side, const Measure& m, long records) {
  std::printf("run %d  %-22s wall %7.2f s  cpu %7.2f s  %6.2f us/record  peak %6.1f MiB\n", run,
              side.name.c_str(), m.wall, m.cpu, m.wall * 1e6 / double(records), m.peakMiB);
  std::fflush(stdout);
}

void Verify(const fs::path& upgradeDir, const fs::path& anchorDir) {
  const Measure verify =
      RunChild({HISTTOOL_PATH, "verify", "oUpsHist.dat", "UpsHist.dat"}, upgradeDir);
  std::printf("verify: histtool verify of the upgrade OK (%.1f s)\n", verify.wall);
  const recmgr::CheckReport upgraded =
      recmgr::CheckFile(FindInsensitive(upgradeDir, "UpsHist.dat"));
  const recmgr::CheckReport anchor = recmgr::CheckFile((anchorDir / "new.dat").string());
  if (!upgraded.ok || !anchor.ok) Fail("check failed: " + upgraded.detail + " / " + anchor.detail);
  if (upgraded.records != anchor.records) Fail("the results hold different record counts");
  std::printf("verify: %s and %s check good (%s)\n",
              FindInsensitive(upgradeDir, "UpsHist.dat").c_str(), (anchorDir / "new.dat").c_str(),
              upgraded.detail.c_str());
}

// The medians of one size, in the order of the sides: the upgrade, then the anchors.
struct SizeResult {
  long records = 0;
  std::vector<std::string> names;
  std::vector<Measure> medians;
};

SizeResult CompareAt(const Options& options, long records, const std::string& self) {
  const recmgr::testing::TempDir scratch("upgrade_bench_");
  const fs::path source = scratch.path() / "source.dat";
  const std::string program = options.layout == 1 ? REFORM2_PATH : REFORM3_PATH;
  const std::string programName = fs::path(program).filename().string();
  std::printf(
      "upgrade_bench: %ld records of layout %d, %s against the direct-SQLite anchor, "
      "%d runs each, alternating\n",
      records, options.layout, programName.c_str(), options.runs);
  const Measure made = RunChild({HISTTOOL_PATH, "gen", "--layout", std::to_string(options.layout),
                                 "--records", std::to_string(records), "source.dat"},
                                scratch.path());
  const fs::path made_path = FindInsensitive(scratch.path(), "source.dat");
  std::printf("source: histtool gen in %.2f s (peak %.1f MiB), %ju bytes\n", made.wall,
              made.peakMiB, static_cast<uintmax_t>(fs::file_size(made_path)));
  std::fflush(stdout);

  // The sides, each in a directory of its own; every run starts with the next one, so that no
  // side always meets a warmer machine.
  struct Turn {
    Side side;
    fs::path dir;
    std::vector<std::string> argv;
    const char* copyAs;
  };
  std::vector<Turn> turns = {
      {{programName, {}}, scratch.path() / "upgrade", {program}, "UpsHist.dat"},
      {{"anchor", {}},
       scratch.path() / "anchor",
       {self, "--anchor", std::to_string(options.layout)},
       "old.dat"},
      {{"anchor, indexes after", {}},
       scratch.path() / "anchor-after",
       {self, "--anchor-indexes-after", std::to_string(options.layout)},
       "old.dat"},
  };
  for (int run = 1; run <= options.runs; ++run) {
    for (std::size_t i = 0; i < turns.size(); ++i) {
      Turn& turn = turns[(static_cast<std::size_t>(run) - 1 + i) % turns.size()];
      FreshCopy(made_path, turn.dir, turn.copyAs);
      turn.side.runs.push_back(RunChild(turn.argv, turn.dir));
      PrintRun(run, turn.side, turn.side.runs.back(), records);
    }
    if (run == 1 && options.verify) {
      for (std::size_t i = 1; i < turns.size(); ++i) Verify(turns[0].dir, turns[i].dir);
    }
  }

  SizeResult result;
  result.records = records;
  for (const Turn& turn : turns) {
    const Measure m = MedianOf(turn.side.runs);
    result.names.push_back(turn.side.name);
    result.medians.push_back(m);
    std::printf("median %-22s wall %7.2f s  cpu %7.2f s  %6.2f us/record  peak %6.1f MiB (max)\n",
                turn.side.name.c_str(), m.wall, m.cpu, m.wall * 1e6 / double(records), m.peakMiB);
  }
  std::fflush(stdout);
  return result;
}

double PerRecord(const Measure& m, long records) {
  return m.wall / double(records);
}

int Compare(const Options& options, const std::string& self) {
  std::vector<long> ascending = options.records;
  std::sort(ascending.begin(), ascending.end());
  std::vector<SizeResult> sizes;
  for (const long records : ascending) sizes.push_back(CompareAt(options, records, self));
  const SizeResult& smallest = sizes.front();
  const SizeResult& largest = sizes.back();
  if (sizes.size() > 1) {
    std::printf("per record at %ld records against %ld (wall):", largest.records, smallest.records);
    for (std::size_t i = 0; i < largest.medians.size(); ++i) {
      std::printf("%s %s %.2fx", i == 0 ? "" : ",", largest.names[i].c_str(),
                  PerRecord(largest.medians[i], largest.records) /
                      PerRecord(smallest.medians[i], smallest.records));
    }
    std::printf("\n");
  }
  double peak = 0;
  for (const SizeResult& size : sizes) peak = std::max(peak, size.medians[0].peakMiB);
  std::printf("peak memory of %s at any size: %.1f MiB\n", smallest.names[0].c_str(), peak);
  for (const SizeResult& size : sizes) {
    for (std::size_t i = 1; i < size.medians.size(); ++i) {
      std::printf("ratio %.2f at %ld records (%s against the %s: wall; cpu %.2f)\n",
                  size.medians[0].wall / size.medians[i].wall, size.records, size.names[0].c_str(),
                  size.names[i].c_str(), size.medians[0].cpu / size.medians[i].cpu);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgramName("upgrade_bench");
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--anchor" && hasValue) return RunAnchor(std::atoi(argv[i + 1]), false);
    if (arg == "--anchor-indexes-after" && hasValue) return RunAnchor(std::atoi(argv[i + 1]), true);
    if (arg == "--records" && hasValue) {
      options.records.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        options.records.push_back(std::atol(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (arg == "--runs" && hasValue) {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--layout" && hasValue) {
      options.layout = std::atoi(argv[++i]);
    } else if (arg == "--verify") {
      options.verify = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const bool sizesValid = std::all_of(options.records.begin(), options.records.end(),
                                      [](long n) { return n >= 1 && n <= 2'600'000; });
  if (!sizesValid || options.runs < 1 || (options.layout != 1 && options.layout != 2)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return Compare(options, self);
}
