// The upgrade in an operator's hands, end to end: wrong files and a file in use refused before
// anything changes, too little space, an interrupted run, the way back with histtool undo,
// progress on a terminal, --version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "histreform_version.h"
#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

// Every entry of a directory with its bytes: what "nothing was changed" compares. An empty
// journal and a shared-memory index, which a read-only look at a file may leave, carry no data.
std::vector<std::pair<std::string, std::string>> Snapshot(const ScratchDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : dir.Entries()) {
    const std::string bytes = ReadBytes(dir / name);
    if (name.ends_with("-shm") || (name.ends_with("-wal") && bytes.empty())) continue;
    files.emplace_back(name, bytes);
  }
  return files;
}

std::vector<Record> Records(int16_t length, int count, const std::string& prefix = "R") {
  std::vector<Record> records;
  for (int i = 0; i < count; ++i) {
    records.push_back(MakeRecord(static_cast<std::size_t>(length),
                                 prefix + std::to_string(10000 + i), static_cast<uint32_t>(i)));
  }
  return records;
}

// The layout-2 record the upgrade makes of a layout-1 record.
Record Widened(Record record) {
  record.resize(231, 0);
  return record;
}

void MakeForeignDatabase(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE other(x); INSERT INTO other VALUES (1);", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
}

// Each file the wrong one for the program: refused before the rename, nothing changed.
TEST(UpgradeChecksTest, AWrongFileIsRefusedBeforeAnythingChanges) {
  const struct {
    const char* name;
    const char* program;
    void (*make)(const fs::path&);
    const char* says;
  } cases[] = {
      {"layout 1 to reform3", REFORM3_PATH,
       [](const fs::path& p) { MakeHistoryFile(p, 229, Records(229, 3)); },
       "holds layout-1 records (229 bytes): run reform2 first, then reform3."},
      {"layout 2 to reform2", REFORM2_PATH,
       [](const fs::path& p) { MakeHistoryFile(p, 231, Records(231, 3)); },
       "holds layout-2 records (231 bytes): it has already been upgraded by reform2; run "
       "reform3 to go on."},
      {"layout 3 to reform2", REFORM2_PATH,
       [](const fs::path& p) { MakeHistoryFile(p, 241, Records(241, 3)); },
       "holds layout-3 records (241 bytes): it has already been upgraded to the last layout"},
      {"layout 3 to reform3", REFORM3_PATH,
       [](const fs::path& p) { MakeHistoryFile(p, 241, Records(241, 3)); },
       "holds layout-3 records (241 bytes): it has already been upgraded to the last layout"},
      {"no history layout", REFORM2_PATH,
       [](const fs::path& p) { MakeHistoryFile(p, 300, Records(300, 3)); },
       "holds records of 300 bytes, which is no history layout (229, 231 or 241)"},
      {"text", REFORM2_PATH, [](const fs::path& p) { WriteBytes(p, "A00001 some text\n"); },
       "is not a record-manager file"},
      {"foreign", REFORM2_PATH, [](const fs::path& p) { MakeForeignDatabase(p); },
       "is not a record-manager file"},
      {"truncated", REFORM2_PATH,
       [](const fs::path& p) {
         MakeHistoryFile(p, 229, Records(229, 300));
         const fs::path onDisk = p.parent_path() / "UPSHIST.DAT";  // as the library created it
         fs::resize_file(onDisk, fs::file_size(onDisk) / 2);
       },
       "cannot be opened (status 2"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.make(dir / "UpsHist.dat");
    const auto before = Snapshot(dir);
    // The run, and --check, which says the same.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
      const ProgramResult result = RunProgram(c.program, args, dir.path());
      EXPECT_EQ(result.exitCode, 1) << c.name;
      EXPECT_EQ(result.out, "") << c.name;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << c.name << ": " << result.err;
      EXPECT_NE(result.err.find("Nothing was changed."), std::string::npos) << c.name;
      EXPECT_EQ(Snapshot(dir), before) << c.name;
    }
  }
}

// --check on a file the run would take: every check passes, the verdict names what the run
// needs, and nothing is changed; besides --help and --version it is the one argument taken.
TEST(UpgradeChecksTest, CheckOnlyPassesAndChangesNothing) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 30));
  const auto before = Snapshot(dir);
  const ProgramResult check = RunProgram(REFORM2_PATH, {"--check"}, dir.path());
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out.rfind("reform2 --check: UPSHIST.DAT (layout 1, 30 records) passes every "
                            "check before the rename; the run needs about ",
                            0),
            0u)
      << check.out;
  EXPECT_TRUE(check.out.ends_with(" are free. Nothing was changed.\n")) << check.out;
  EXPECT_EQ(Snapshot(dir), before);
  // The kept file's name taken: a check of the run's, before the rename.
  WriteBytes(dir / "oupshist.dat", "an earlier run's");
  const ProgramResult taken = RunProgram(REFORM2_PATH, {"--check"}, dir.path());
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_NE(taken.err.find("reform2: UPSHIST.DAT cannot be renamed: an oupshist.dat is already "
                           "there"),
            std::string::npos)
      << taken.err;
  EXPECT_NE(taken.err.find("\n    mkdir -p earlier-run && mv oupshist.dat earlier-run/\n"),
            std::string::npos)
      << taken.err;
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--check", "--check"}, std::vector<std::string>{"-n"}}) {
    const ProgramResult refused = RunProgram(REFORM2_PATH, wrong, dir.path());
    EXPECT_EQ(refused.exitCode, 2) << wrong[0];
  }
  fs::remove(dir / "oupshist.dat");
  EXPECT_EQ(Snapshot(dir), before);
}

// The code lines of the guide between two markers, as a script run with the test's BIN and
// with `dir` for the directory of the history files (none: the cd line is left out).
std::string ScriptFromGuide(const std::string& begin, const std::string& end,
                            const fs::path& dir = {}) {
  return reform::testing::ScriptFromGuide(
      fs::path(SOURCE_DIR) / "docs" / "upgrade.md", begin, end,
      "BIN='" + fs::path(REFORM2_PATH).parent_path().string() + "'\n", dir);
}

// The guide's steps as one chain from its cd: on a layout-1 file it goes through both steps and
// the guide's way back undoes both; anywhere else it stops at the first failure, before it
// writes anything: a mistyped directory, the block pasted again, a list kept from an earlier
// run, a file already further on.
TEST(UpgradeChecksTest, TheGuidesBlockStopsAtTheFirstFailure) {
  ScratchDir right;
  MakeHistoryFile(right / "UpsHist.dat", 229, Records(229, 50));
  const std::string block = ScriptFromGuide("the upgrade block", "end of the block", right.path());

  // A mistyped directory: nothing runs, here or anywhere.
  ScratchDir here;
  MakeHistoryFile(here / "UpsHist.dat", 229, Records(229, 3));
  const auto hereBefore = Snapshot(here);
  const std::string mistyped =
      ScriptFromGuide("the upgrade block", "end of the block", right / "no-such-dir");
  const ProgramResult lost = RunProgram("/bin/sh", {"-c", mistyped}, here.path());
  EXPECT_NE(lost.exitCode, 0);
  EXPECT_NE(lost.err.find("no-such-dir"), std::string::npos) << lost.err;
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(Snapshot(here), hereBefore);

  const std::string original = ReadBytes(right.Find("UpsHist.dat"));
  const ProgramResult done = RunProgram("/bin/sh", {"-c", block}, here.path());
  EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_EQ(StatFile(right.Find("UpsHist.dat")).recordLength, 241);
  // Two verdicts of --check, two of verify, and the last line.
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 5) << done.out;
  EXPECT_EQ(ReadBytes(right / "reform2-identifiers.txt").size(), 50u * 8);
  EXPECT_EQ(Snapshot(here), hereBefore);

  // Pasted again: refused by the first check, nothing written.
  const auto upgraded = Snapshot(right);
  const ProgramResult again = RunProgram("/bin/sh", {"-c", block}, here.path());
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("reform2: UPSHIST.DAT holds layout-3 records (241 bytes): it has "
                           "already been upgraded to the last layout"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(Snapshot(right), upgraded);

  // Back to layout 1 by the guide's way back; the lists of the run stay and are not overwritten
  // by a new paste, which stops before it changes anything.
  const ProgramResult back = RunProgram(
      "/bin/sh", {"-c", ScriptFromGuide("the way back", "end of the way back")}, right.path());
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  EXPECT_TRUE(ReadBytes(right / "UpsHist.dat") == original) << "not the layout-1 file";
  const auto undone = Snapshot(right);
  const ProgramResult kept = RunProgram("/bin/sh", {"-c", block}, here.path());
  EXPECT_NE(kept.exitCode, 0);
  EXPECT_NE(kept.err.find("reform2-identifiers.txt"), std::string::npos) << kept.err;
  EXPECT_EQ(Snapshot(right), undone);
  EXPECT_EQ(ReadBytes(right / "reform2-identifiers.txt").size(), 50u * 8);

  // A layout-2 file: the first check says which program goes on, and nothing is written.
  ScratchDir further;
  MakeHistoryFile(further / "UpsHist.dat", 231, Records(231, 3));
  const auto furtherBefore = Snapshot(further);
  const ProgramResult stopped = RunProgram(
      "/bin/sh", {"-c", ScriptFromGuide("the upgrade block", "end of the block", further.path())},
      here.path());
  EXPECT_NE(stopped.exitCode, 0);
  EXPECT_NE(stopped.err.find("already been upgraded by reform2"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("reform3:"), std::string::npos) << stopped.err;
  EXPECT_EQ(Snapshot(further), furtherBefore);
}

// A peer process writing to the file (a load waiting for its input) keeps the run out; once it
// is done, the run carries its record too.
TEST(UpgradeChecksTest, AFileInUseByAnotherProgramIsRefused) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 20));
  RunningProgram load(RMUTIL_PATH, {"load", "UpsHist.dat"}, dir.path());
  // The load opens the file twice (once to learn its record length): seen holding it, then
  // again a moment later, it has it open for good and waits for its input.
  ASSERT_TRUE(load.WaitUntilItHolds("-lck"));
  ::usleep(200'000);
  ASSERT_TRUE(load.WaitUntilItHolds("-lck"));
  const auto before = Snapshot(dir);
  const ProgramResult refused = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("UPSHIST.DAT is in use: another program has it open (status 85"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Nothing was changed."), std::string::npos);
  EXPECT_EQ(Snapshot(dir), before);

  const Record late = MakeRecord(229, "Z99999", 7);
  const ProgramResult loaded = load.FinishInput(std::string(late.begin(), late.end()));
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  const ProgramResult run = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadHistoryFile(dir.Find("UpsHist.dat"), 231).size(), 21u);
}

// A file system too small for the new file: said before the rename. Needs a mount namespace of
// its own (root, or a system that grants one); skipped where there is none.
TEST(UpgradeChecksTest, TooLittleSpaceIsFoundBeforeTheRename) {
  ScratchDir source, mount, results;
  MakeHistoryFile(source / "UpsHist.dat", 229, Records(229, 2000));
  const std::string old = ReadBytes(source.Find("UpsHist.dat"));
  // Room for the old file and a little more, far less than the new file and its journal need.
  const std::string size = std::to_string(old.size() / 1024 + 256) + "k";
  const std::string script = "mount -t tmpfs -o size=" + size +
                             " histreform-test \"$1\" || exit 77\n"
                             "cp \"$2\" \"$1/UpsHist.dat\" && cd \"$1\" || exit 78\n"
                             "\"$3\" > \"$4/out\" 2> \"$4/err\"; echo $? > \"$4/rc\"\n"
                             "ls > \"$4/ls\"; cp UpsHist.dat \"$4/after\"\n";
  const ProgramResult shell =
      RunProgram("/usr/bin/unshare",
                 {"-m", "/bin/sh", "-c", script, "sh", mount.path().string(),
                  source.Find("UpsHist.dat").string(), REFORM2_PATH, results.path().string()},
                 source.path());
  if (shell.exitCode != 0) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << shell.err;
  EXPECT_EQ(ReadBytes(results / "rc"), "1\n");
  EXPECT_EQ(ReadBytes(results / "out"), "");
  const std::string err = ReadBytes(results / "err");
  EXPECT_NE(err.find("not enough disk space: the upgrade of UpsHist.dat needs about "),
            std::string::npos)
      << err;
  // How much, and what for.
  EXPECT_NE(err.find("reform2: The run keeps UpsHist.dat as it is and writes the new file beside "
                     "it: about "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" more for its journal while the indexes are built at the end"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Nothing was changed."), std::string::npos) << err;
  EXPECT_EQ(ReadBytes(results / "ls"), "UpsHist.dat\nUpsHist.dat-lck\n");
  EXPECT_EQ(ReadBytes(results / "after"), old);
}

// SIGINT or SIGTERM in the middle of the copying: the run stops between two records, says what
// state the files are in, and histtool undo puts the directory back.
TEST(UpgradeInterruptTest, AStoppedRunSaysWhereItIsAndUndoGoesBack) {
  for (const auto& [signal, exitCode, name] :
       {std::tuple{SIGINT, 130, "SIGINT"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    ScratchDir dir;
    MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 20000, "S"));
    const std::string original = ReadBytes(dir.Find("UpsHist.dat"));
    // Signalled once the first block of identifiers has arrived.
    const ProgramResult run = SignalAfterOutput(REFORM2_PATH, dir.path(), 8, signal);
    if (run.exitCode == 0) continue;  // it got to its end first: nothing to stop
    EXPECT_EQ(run.exitCode, exitCode) << name << ": " << run.err;
    EXPECT_NE(run.err.find(std::string("stopped by ") + name + " after "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("of 20,000 records: UPSHIST.DAT holds only those and is incomplete."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("oupshist.dat holds every record, unchanged."), std::string::npos);
    EXPECT_NE(run.err.find("histtool undo"), std::string::npos) << run.err;
    // Every identifier printed is a record carried, and none beyond.
    EXPECT_EQ(ReadHistoryFile(dir.Find("UpsHist.dat"), 231).size(), run.out.size() / 8) << name;
    EXPECT_EQ(ReadBytes(dir.Find("oupshist.dat")), original);

    const ProgramResult undo = RunProgram(HISTTOOL_PATH, {"undo", dir.path().string()}, "/");
    EXPECT_EQ(undo.exitCode, 0) << undo.err;
    EXPECT_NE(undo.out.find("removed UPSHIST.DAT; oupshist.dat renamed back to UpsHist.dat"),
              std::string::npos)
        << undo.out;
    EXPECT_EQ(ReadBytes(dir / "UpsHist.dat"), original);
    for (const std::string& entry : dir.Entries()) {
      EXPECT_EQ(entry.rfind("UpsHist.dat", 0), 0u) << entry << " left over";
    }
    // And the upgrade then goes through.
    EXPECT_EQ(RunProgram(REFORM2_PATH, {}, dir.path()).exitCode, 0);
  }
}

// A stop asked for once every identifier is out, while closing the new file builds its
// indexes: the run says at once that it stops after the build, and then does, with the exit
// code of the signal; the new file is complete and verifies.
TEST(UpgradeInterruptTest, AStopDuringTheIndexBuildIsSaidAndTakesEffectAfterIt) {
  constexpr int kRecords = 50000;
  for (const auto& [signal, exitCode, name] :
       {std::tuple{SIGINT, 130, "SIGINT"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    ScratchDir dir;
    MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, kRecords, "B"));
    const ProgramResult run = SignalAfterOutput(REFORM2_PATH, dir.path(), kRecords * 8, signal);
    EXPECT_EQ(run.exitCode, exitCode) << name << ": " << run.err;
    EXPECT_EQ(run.out.size(), kRecords * 8u);
    EXPECT_NE(run.err.find("reform2: stop asked for: every record is carried and the indexes of "
                           "UPSHIST.DAT are being built; the run stops as soon as they are.\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::string("reform2: stopped by ") + name +
                           " after the last record: UPSHIST.DAT holds all 50,000 records and its "
                           "indexes are built.\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("verify oUpsHist.dat UpsHist.dat\n"), std::string::npos) << run.err;
    const ProgramResult verify =
        RunProgram(HISTTOOL_PATH, {"verify", "oUpsHist.dat", "UpsHist.dat"}, dir.path());
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  }
}

// Undo refuses, changing nothing, in every state a run does not leave.
TEST(UndoTest, RefusesADirectoryNotAsARunLeavesIt) {
  const struct {
    const char* name;
    void (*make)(const ScratchDir&);
    const char* says;
  } cases[] = {
      {"empty", [](const ScratchDir&) {}, "holds no oUpsHist.dat"},
      {"before a run",
       [](const ScratchDir& d) { MakeHistoryFile(d / "UpsHist.dat", 229, Records(229, 3)); },
       "holds no oUpsHist.dat"},
      {"new file of another layout",
       [](const ScratchDir& d) {
         MakeHistoryFile(d / "oupshist.dat", 229, Records(229, 3));
         MakeHistoryFile(d / "UPSHIST.DAT", 241, Records(241, 3));
       },
       "UPSHIST.DAT holds layout-3 records (241 bytes), which an upgrade of OUPSHIST.DAT"},
      {"a record added to the new file",
       [](const ScratchDir& d) {
         const std::vector<Record> old = Records(229, 3);
         MakeHistoryFile(d / "oupshist.dat", 229, old);
         std::vector<Record> next = {Widened(old[0]), MakeRecord(231, "R1000Z", 9),
                                     Widened(old[2])};
         MakeHistoryFile(d / "UPSHIST.DAT", 231, next);
       },
       "UPSHIST.DAT holds record \"R1000Z\", which OUPSHIST.DAT does not"},
      {"a record of the new file changed",
       [](const ScratchDir& d) {
         const std::vector<Record> old = Records(229, 3);
         MakeHistoryFile(d / "oupshist.dat", 229, old);
         std::vector<Record> next = {Widened(old[0]), Widened(old[1]), Widened(old[2])};
         next[1][100] ^= 1;
         MakeHistoryFile(d / "UPSHIST.DAT", 231, next);
       },
       "record \"R10001\" of UPSHIST.DAT is not the upgrade of OUPSHIST.DAT's"},
      {"kept file of layout 3",
       [](const ScratchDir& d) { MakeHistoryFile(d / "oupshist.dat", 241, Records(241, 3)); },
       "OUPSHIST.DAT holds layout-3 records (241 bytes), not the layout 1 or 2"},
      {"kept file damaged",
       [](const ScratchDir& d) {
         MakeHistoryFile(d / "oupshist.dat", 229, Records(229, 3000));
         std::string bytes = ReadBytes(d / "OUPSHIST.DAT");
         bytes.replace(bytes.size() / 2, 40000, 40000, '\xff');
         WriteBytes(d / "OUPSHIST.DAT", bytes);
       },
       "it cannot be put back"},
      {"new file not ours",
       [](const ScratchDir& d) {
         MakeHistoryFile(d / "oupshist.dat", 229, Records(229, 3));
         WriteBytes(d / "UPSHIST.DAT", "notes\n");
       },
       "UPSHIST.DAT does not open (status 30"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.make(dir);
    const auto before = Snapshot(dir);
    const ProgramResult undo = RunProgram(HISTTOOL_PATH, {"undo"}, dir.path());
    EXPECT_EQ(undo.exitCode, 1) << c.name;
    EXPECT_EQ(undo.out, "") << c.name;
    EXPECT_NE(undo.err.find(c.says), std::string::npos) << c.name << ": " << undo.err;
    EXPECT_NE(undo.err.find("Nothing was changed."), std::string::npos) << c.name;
    EXPECT_EQ(Snapshot(dir), before) << c.name;
  }
}

// On a terminal the long runs show their progress on standard error and end with one closing
// line; redirected, the upgrade says nothing there (the other tests check an empty stderr).
TEST(ProgressTest, ARunOnATerminalShowsItsProgress) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 300));

  // Identifiers redirected: the live line, then the closing line.
  const ProgramResult redirected = RunOnTerminal(REFORM2_PATH, {}, dir.path(), false);
  EXPECT_EQ(redirected.exitCode, 0) << redirected.err;
  EXPECT_EQ(redirected.out.size(), 300u * 8);
  // Each step has its line: the checks, the copying, the index build.
  EXPECT_EQ(redirected.err.rfind("\rreform2: checking UPSHIST.DAT before the rename, 0.", 0), 0u)
      << redirected.err;
  EXPECT_NE(redirected.err.find("\rreform2: 0 of 300 records (0%)"), std::string::npos)
      << redirected.err;
  EXPECT_NE(redirected.err.find(
                "\rreform2: building the indexes of UPSHIST.DAT (300 records carried), 0."),
            std::string::npos)
      << redirected.err;
  EXPECT_NE(redirected.err.find("reform2: 300 records carried from layout 1 to layout 2 in "),
            std::string::npos)
      << redirected.err;

  // Identifiers on the same terminal: they are the progress; the closing line comes after them.
  ScratchDir second;
  MakeHistoryFile(second / "UpsHist.dat", 231, Records(231, 300));
  const ProgramResult same = RunOnTerminal(REFORM3_PATH, {}, second.path(), true);
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.err.find(" of 300 records"), std::string::npos) << same.err;
  const std::size_t closingLine =
      same.err.find("reform3: 300 records carried from layout 2 to layout 3 in ");
  ASSERT_NE(closingLine, std::string::npos) << same.err;
  EXPECT_GT(closingLine, same.err.rfind("R10299"));
  // The steps without identifiers to show still have their lines.
  EXPECT_LT(same.err.find("reform3: checking UPSHIST.DAT before the rename"),
            same.err.find("R10000"));
  EXPECT_GT(same.err.find("reform3: building the indexes of UPSHIST.DAT"),
            same.err.rfind("R10299"));

  const struct {
    std::vector<std::string> args;
    const char* shows;
  } tools[] = {
      {{"gen", "--layout", "1", "--records", "300", "g.dat"}, "gen: 300 records of layout 1 made"},
      {{"verify", "oUpsHist.dat", "UpsHist.dat"}, "\rverify: 0 of 300 records"},
  };
  for (const auto& tool : tools) {
    const ProgramResult result = RunOnTerminal(HISTTOOL_PATH, tool.args, dir.path(), false);
    EXPECT_EQ(result.exitCode, 0) << tool.args[0] << ": " << result.err;
    EXPECT_NE(result.err.find(tool.shows), std::string::npos) << result.err;
  }
  const ProgramResult save = RunOnTerminal(RMUTIL_PATH, {"save", "g.dat"}, dir.path(), false);
  EXPECT_NE(save.err.find("\rrmutil: 0 of 300 records"), std::string::npos) << save.err;
  EXPECT_NE(save.err.find("rmutil: saved 300 records of 229 bytes from g.dat in "),
            std::string::npos)
      << save.err;
  const ProgramResult check = RunOnTerminal(RMUTIL_PATH, {"check", "g.dat"}, dir.path(), false);
  // The step before the first record has its own line, then the count.
  EXPECT_EQ(check.err.rfind("\rcheck: the file as a whole, 0.", 0), 0u) << check.err;
  EXPECT_NE(check.err.find(" of 300 records"), std::string::npos) << check.err;
}

TEST(VersionTest, EveryProgramSaysItsVersion) {
  ScratchDir dir;
  for (const auto& [program, name] :
       {std::pair{REFORM2_PATH, "reform2"}, std::pair{REFORM3_PATH, "reform3"},
        std::pair{HISTTOOL_PATH, "histtool"}, std::pair{RMUTIL_PATH, "rmutil"}}) {
    const ProgramResult result = RunProgram(program, {"--version"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << name;
    EXPECT_EQ(result.out, std::string(name) + " (histreform) " + HISTREFORM_VERSION + "\n");
  }
  EXPECT_TRUE(dir.Entries().empty());
}

// Output that cannot be written is an error, said once, with the exit code of trouble: 1 for
// --help and --version, 2 for verify (as cmp), whose files are the same.
TEST(WriteErrorTest, AFullStandardOutputIsAnErrorSaidOnce) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 5));
  ASSERT_EQ(RunProgram(REFORM2_PATH, {}, dir.path()).exitCode, 0);
  fs::create_directory(dir / "fresh");
  MakeHistoryFile(dir / "fresh" / "UpsHist.dat", 229, Records(229, 5));
  const struct {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {REFORM2_PATH, {"--help"}, 1},
      {REFORM3_PATH, {"--version"}, 1},
      {REFORM2_PATH, {"--check"}, 1},
      {HISTTOOL_PATH, {"--help"}, 1},
      {HISTTOOL_PATH, {"--version"}, 1},
      {RMUTIL_PATH, {"--help"}, 1},
      {RMUTIL_PATH, {"--version"}, 1},
      {RMUTIL_PATH, {"stat", "UpsHist.dat"}, 1},
      {HISTTOOL_PATH, {"verify", "oUpsHist.dat", "UpsHist.dat"}, 2},
  };
  for (const auto& c : cases) {
    const bool check = c.args[0] == "--check";
    std::string command = (check ? "cd fresh && exec '" : "exec '") + std::string(c.program) + "'";
    for (const std::string& arg : c.args) command += " " + arg;
    const ProgramResult result =
        RunProgram("/bin/sh", {"-c", command + " > /dev/full"}, dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << command << ": " << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << "said once: " << result.err;
  }
}

// The new history file can be used by whoever could use the old one.
TEST(PermissionsTest, TheNewFileTakesTheOldFilesPermissions) {
  ScratchDir dir;
  MakeHistoryFile(dir / "UpsHist.dat", 229, Records(229, 3));
  fs::permissions(dir.Find("UpsHist.dat"), fs::perms::owner_read | fs::perms::group_read);
  ASSERT_EQ(RunProgram(REFORM2_PATH, {}, dir.path()).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Find("UpsHist.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
}

}  // namespace
}  // namespace reform::testing
