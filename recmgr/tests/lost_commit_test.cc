// A commit that fails (here: the file size limit, as on a full disk) takes back writes that
// were answered 0; the file then says so on every later write and on close, and stays
// consistent.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Far below what one group of history records needs in the journal, well above a new file.
constexpr rlim_t kFileSizeLimit = 256 * 1024;
// More than one full group: the group that fills up commits, and fails, before the last insert.
constexpr int kInserts = kGroupWrites + 2000;

struct WriterRun {
  std::vector<int> inserts;  // the status of each insert, in order
  int read = -1;
  int close = -1;
};

// Runs the insert writer on `path` with writes past kFileSizeLimit refused (EFBIG, not a signal).
WriterRun RunLimitedWriter(const std::string& path) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string count = std::to_string(kInserts);
    ::execl(INSERT_WRITER_PATH, INSERT_WRITER_PATH, path.c_str(), count.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  WriterRun run;
  FILE* lines = ::fdopen(out[0], "r");
  char word[16];
  int first = 0;
  int second = 0;
  while (std::fscanf(lines, "%15s %d", word, &first) == 2) {
    const std::string what = word;
    if (what == "insert" && std::fscanf(lines, "%d", &second) == 1) {
      run.inserts.push_back(second);
    } else if (what == "read") {
      run.read = first;
    } else if (what == "close") {
      run.close = first;
    }
  }
  std::fclose(lines);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  return run;
}

// Local files only: the limit is the local file's size.
TEST_F(EngineFixture, AFailedCommitIsAnsweredOnEveryLaterWriteAndOnClose) {
  const std::string path = Path("full.dat");
  const WriterRun run = RunLimitedWriter(path);
  ASSERT_EQ(run.inserts.size(), static_cast<std::size_t>(kInserts));

  std::size_t failed = 0;
  while (failed < run.inserts.size() && run.inserts[failed] == 0) ++failed;
  ASSERT_LT(failed, run.inserts.size()) << "no insert failed: raise kInserts";
  const int lost = run.inserts[failed];
  EXPECT_TRUE(lost == 18 || lost == 2) << lost;
  for (std::size_t n = failed; n < run.inserts.size(); ++n) {
    ASSERT_EQ(run.inserts[n], lost) << "insert " << n << " after the failed commit";
  }
  EXPECT_TRUE(run.read == 0 || run.read == 9) << "reads go on: " << run.read;
  EXPECT_EQ(run.close, lost);

  // The failed group is gone, all of it: fewer records than inserts answered 0.
  const CheckReport report = CheckFile(path);
  EXPECT_TRUE(report.ok) << report.detail;
  EXPECT_LT(report.records, failed);

  // Once closed, the file (here without the limit) takes writes again.
  Block pos{};
  ASSERT_EQ(Open("full.dat", pos), 0);
  EXPECT_EQ(Insert(pos, HistRecord("ZZZZZZ")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_TRUE(CheckFile(path).ok);
}

}  // namespace
}  // namespace recmgr::testing
