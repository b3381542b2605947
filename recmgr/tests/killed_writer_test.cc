// A writer killed while it writes leaves a file that opens and checks good.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"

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

}  // namespace
}  // namespace recmgr::testing
