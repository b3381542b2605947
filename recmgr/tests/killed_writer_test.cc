// A writer killed while it writes leaves a file that opens and checks good.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/faulty_vfs.h"
#include "recmgr/testing/file_layout.h"

namespace recmgr::testing {
namespace {

// Starts the writer on `path` and kills it once it has reported `inserts` inserts.
void RunAndKill(const std::string& path, int inserts) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(KILLED_WRITER_PATH, KILLED_WRITER_PATH, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* reports = ::fdopen(out[0], "r");
  ASSERT_NE(reports, nullptr);
  int reported = -1;
  while (reported < inserts && std::fscanf(reports, "%d", &reported) == 1) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(reports);
  ASSERT_GE(reported, inserts) << "the writer stopped by itself";
  ASSERT_TRUE(WIFSIGNALED(status));
}

// Runs the load whose close crashes at its `crashAt`th write (none: counts them), into `path`.
// Returns the exit status; `out` gets what it printed.
int RunCrashedBuild(const std::string& path, int records, uint64_t crashAt, std::string& out) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const std::string recordsText = std::to_string(records);
  const std::string crashText = std::to_string(crashAt);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::execl(CRASHED_BUILD_PATH, CRASHED_BUILD_PATH, path.c_str(), recordsText.c_str(),
            crashAt == 0 ? static_cast<char*>(nullptr) : crashText.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  out.clear();
  char buffer[256];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Local files only: it reads the local load's marker of indexes still to build.
TEST_F(EngineFixture, AKilledWriterLeavesAGoodFile) {
  // Enough inserts that at least one group has committed before the kill, the last one part way.
  for (const int inserts : {kGroupWrites, kGroupWrites * 3 / 2}) {
    SCOPED_TRACE(inserts);
    const std::string path = Path("killed" + std::to_string(inserts) + ".dat");
    RunAndKill(path, inserts);

    // The writer was loading the file it created: the indexes of keys with duplicates were
    // still to build, and the file says so.
    const CheckReport report = CheckFile(path);
    EXPECT_TRUE(report.ok) << report.detail;
    EXPECT_GT(report.records, 0u);
    EXPECT_NE(report.detail.find("still to build"), std::string::npos) << report.detail;

    // A read-only open leaves the file as it is, and reads every key all the same.
    const std::string name = std::filesystem::path(path).filename().string();
    Block pos{};
    ASSERT_EQ(Open(name, pos, -2), 0);
    EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 1).size(), report.records);
    ASSERT_EQ(Close(pos), 0);
    EXPECT_EQ(CheckFile(path).detail, report.detail);

    // The first write after an open builds them.
    ASSERT_EQ(Open(name, pos), 0);
    EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 1).size(), report.records);
    EXPECT_EQ(Insert(pos, HistRecord("ZZZZZZ")), 0);  // and it takes writes again
    ASSERT_EQ(Close(pos), 0);
    const CheckReport rebuilt = CheckFile(path);
    EXPECT_TRUE(rebuilt.ok) << rebuilt.detail;
    EXPECT_EQ(rebuilt.detail.find("still to build"), std::string::npos) << rebuilt.detail;
    EXPECT_EQ(rebuilt.records, report.records + 1);
  }
}

// The close that ends a load builds its four put-off indexes one transaction after another. A
// crash anywhere in it (here at each of its writes in turn) leaves a file that checks good with
// every record, the indexes built so far, and the marker naming the rest; the next writer builds
// those. Some of the crashes come between two builds.
TEST_F(EngineFixture, ACrashWhileALoadsIndexesAreBuiltLeavesTheRestToTheNextWriter) {
  constexpr int kRecords = 300;
  std::string out;
  ASSERT_EQ(RunCrashedBuild(Path("counted.dat"), kRecords, 0, out), 0);
  const uint64_t writes = std::stoull(out);
  ASSERT_GT(writes, 0u);
  const std::map<std::string, std::set<std::string>> builtWithMarker = {
      {"1 2 3 4", {"key0"}},
      {"2 3 4", {"key0", "key1"}},
      {"3 4", {"key0", "key1", "key2"}},
      {"4", {"key0", "key1", "key2", "key3"}},
      {"", kAllHistoryIndexes},
  };
  std::set<std::string> markersSeen;
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("crashed at write " + std::to_string(n));
    const std::string name = "crashed" + std::to_string(n) + ".dat";
    ASSERT_EQ(RunCrashedBuild(Path(name), kRecords, n, out), kCrashExitCode);
    const CommittedLayout crashed = ReadCommittedLayout(Path(name));
    markersSeen.insert(crashed.deferred);
    ASSERT_EQ(builtWithMarker.count(crashed.deferred), 1u) << crashed.deferred;
    EXPECT_EQ(crashed.indexes, builtWithMarker.at(crashed.deferred));
    const CheckReport report = CheckFile(Path(name));
    EXPECT_TRUE(report.ok) << report.detail;
    EXPECT_EQ(report.records, static_cast<uint64_t>(kRecords));

    Block pos{};
    ASSERT_EQ(Open(name, pos), 0);
    EXPECT_EQ(Insert(pos, HistRecord("ZZZZZZ")), 0);
    ASSERT_EQ(Close(pos), 0);
    const CheckReport rebuilt = CheckFile(Path(name));
    EXPECT_TRUE(rebuilt.ok) << rebuilt.detail;
    EXPECT_EQ(rebuilt.records, static_cast<uint64_t>(kRecords) + 1);
    const CommittedLayout finished = ReadCommittedLayout(Path(name));
    EXPECT_EQ(finished.deferred, "");
    EXPECT_EQ(finished.indexes, kAllHistoryIndexes);
  }
  EXPECT_TRUE(markersSeen.count("2 3 4") == 1 && markersSeen.count("3 4") == 1 &&
              markersSeen.count("4") == 1)
      << "no crash came between two builds";
}

}  // namespace
}  // namespace recmgr::testing
