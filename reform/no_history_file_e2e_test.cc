// The run and the tools when the name holds no history file: an earlier run stopped after its
// rename is never answered 0, and anything under the name that is no regular file is refused at
// once, named for what it is, by the run and by every tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

std::vector<Record> OldRecords() {
  std::vector<Record> records;
  for (uint32_t i = 0; i < 30; ++i) records.push_back(MakeRecord(229, "N" + std::to_string(i), i));
  return records;
}

// Runs reform2 in `dir` and kills it with SIGKILL the moment oupshist.dat appears there (the
// rename of the history file), before the new file can be put in place.
void KillAtTheRename(const fs::path& dir) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) == 0) ::execl(REFORM2_PATH, REFORM2_PATH, nullptr);
    ::_exit(127);
  }
  alignas(inotify_event) char events[4096];
  for (bool renamed = false; !renamed;) {
    const ssize_t got = ::read(watch, events, sizeof events);
    ASSERT_GT(got, 0);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::strcmp(event->name, "oupshist.dat") == 0) renamed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(watch);
}

// A second run in a directory an earlier run left with oupshist.dat and no UpsHist.dat says so
// and ends with 1; histtool undo then puts it back, and the run goes through.
void ExpectTheStateSaidAndUndone(const ScratchDir& dir) {
  const ProgramResult again = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("there is no UpsHist.dat here, but oupshist.dat is"), std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("histtool undo"), std::string::npos) << again.err;
  const ProgramResult undo = RunProgram(HISTTOOL_PATH, {"undo"}, dir.path());
  ASSERT_EQ(undo.exitCode, 0) << undo.err;
  const ProgramResult run = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadHistoryFile(dir.Find("UpsHist.dat"), 231).size(), OldRecords().size());
}

TEST(InterruptedRunTest, AKillAtTheRenameIsNeverAnsweredZero) {
  // The kill lands within the create that follows the rename; should the run be quicker than
  // the signal, it is run again on a fresh directory.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ScratchDir dir;
    MakeHistoryFile(dir / "UpsHist.dat", 229, OldRecords());
    KillAtTheRename(dir.path());
    if (fs::exists(dir.Find("UpsHist.dat"))) continue;
    ASSERT_TRUE(fs::exists(dir / "oupshist.dat"));
    ExpectTheStateSaidAndUndone(dir);
    return;
  }
  FAIL() << "every run put its new file in place before the kill landed";
}

TEST(InterruptedRunTest, AFailedCreateIsNeverAnsweredZeroOnTheNextRun) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, OldRecords());
  // No file may grow past a page: the create after the rename cannot write the new file.
  const ProgramResult failed = RunWithFileSizeLimit(REFORM2_PATH, dir.path(), 1024);
  ASSERT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("could not create"), std::string::npos) << failed.err;
  ASSERT_FALSE(fs::exists(dir.Find("UpsHist.dat")));
  ExpectTheStateSaidAndUndone(dir);
}

TEST(InterruptedRunTest, NoHistoryFileAtAllIsStillNothingToDo) {
  ScratchDir dir;
  const ProgramResult run = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// Something under the history file's name that is no regular file.
struct OddFile {
  const char* what;  // as the programs name it
  void (*make)(const fs::path&);
};

const OddFile kOddFiles[] = {
    {"a named pipe (FIFO)", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
    {"a loop of symbolic links",
     [](const fs::path& p) {
       fs::create_symlink("loop.dat", p);
       fs::create_symlink(p.filename(), p.parent_path() / "loop.dat");
     }},
    {"a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
};

TEST(OddFileTest, TheRunAndEveryToolNameWhatIsThereAndOpenNothing) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
      {REFORM2_PATH, {}},
      {RMUTIL_PATH, {"check", "UpsHist.dat"}},
      {RMUTIL_PATH, {"stat", "UpsHist.dat"}},
      {RMUTIL_PATH, {"save", "UpsHist.dat"}},
      {RMUTIL_PATH, {"copy", "--local", "UpsHist.dat", "COPY.DAT"}},
      {RMUTIL_PATH, {"remove", "UpsHist.dat"}},
      {HISTTOOL_PATH, {"show", "UpsHist.dat"}},
      {HISTTOOL_PATH, {"verify", "UpsHist.dat", "UpsHist.dat"}},
  };
  for (const OddFile& odd : kOddFiles) {
    ScratchDir dir;
    odd.make(dir / "UpsHist.dat");
    for (const auto& [program, args] : runs) {
      SCOPED_TRACE(std::string(odd.what) + ": " + program + " " + (args.empty() ? "" : args[0]));
      const ProgramResult result = RunProgram(program, args, dir.path());
      EXPECT_NE(result.exitCode, 0);
      EXPECT_NE(result.err.find(odd.what), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("no history file here"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(dir / "oupshist.dat"));
    EXPECT_FALSE(fs::exists(dir.Find("COPY.DAT")));
  }
}

TEST(OddFileTest, AFileThatMayNotBeReadIsSaidToBeSo) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, OldRecords());
  fs::permissions(dir.Find("UpsHist.dat"), fs::perms::none);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"check", "UpsHist.dat"}, {"stat", "UpsHist.dat"}}) {
    const ProgramResult result =
        RunUnprivileged(args.empty() ? REFORM2_PATH : RMUTIL_PATH, args, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("a file this user may not read"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("damaged"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(dir / "oupshist.dat"));
}

}  // namespace
}  // namespace reform::testing
