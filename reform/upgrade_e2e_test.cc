// The upgrade programs end to end: the built reform2 and reform3 run in scratch directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "recmgr/check.h"
#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

struct Step {
  const char* program;
  int16_t oldLength;
  int16_t newLength;
};
const Step kReform2{REFORM2_PATH, 229, 231};
const Step kReform3{REFORM3_PATH, 231, 241};

std::string StepName(const Step& step) {
  return step.newLength == 231 ? "reform2" : "reform3";
}
// How GoogleTest shows the parameter: the program, not the structure's bytes.
[[maybe_unused]] void PrintTo(const Step& step, std::ostream* out) {
  *out << StepName(step);
}

std::vector<std::string> Names(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

class UpgradeTest : public ::testing::TestWithParam<Step> {
 protected:
  const Step& step() const { return GetParam(); }
  ProgramResult Run() { return RunProgram(step().program, {}, dir_.path()); }
  void MakeOld(const std::vector<Record>& records, bool duplicateIds = false) {
    MakeHistoryFile(dir_ / "UpsHist.dat", step().oldLength, records, duplicateIds);
  }
  Record Old(const std::string& id, uint32_t seed) {
    return MakeRecord(static_cast<std::size_t>(step().oldLength), id, seed);
  }
  // The new record the upgrade makes of `old`.
  Record Widened(const Record& old) {
    Record widened = old;
    widened.resize(static_cast<std::size_t>(step().newLength), step().newLength == 231 ? 0 : ' ');
    return widened;
  }

  ScratchDir dir_;
};

TEST_P(UpgradeTest, NoHistoryFileEndsQuietlyAndTouchesNothing) {
  WriteBytes(dir_ / "other.dat", "x");
  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dir_.Entries(), Names({"other.dat"}));
}

TEST_P(UpgradeTest, EmptyHistoryFileGivesAnEmptyNewFileAndKeepsTheOld) {
  MakeOld({});
  const std::string original = ReadBytes(dir_.Find("UpsHist.dat"));
  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadBytes(dir_.Find("oupshist.dat")), original);
  const FileShape shape = StatFile(dir_ / "UpsHist.dat");
  EXPECT_EQ(shape.recordLength, step().newLength);
  EXPECT_EQ(shape.keys, 5);
  EXPECT_EQ(shape.records, 0u);
}

TEST_P(UpgradeTest, RecordsAreCarriedInIdentifierOrderByteForByte) {
  // Inserted out of order; "AB" is a two-character identifier, blank-padded.
  const std::vector<Record> old = {Old("B00002", 1), Old("A00001", 2), Old("C00003", 3),
                                   Old("AB", 4)};
  MakeOld(old);
  const std::string original = ReadBytes(dir_.Find("UpsHist.dat"));
  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "A00001\r\nAB    \r\nB00002\r\nC00003\r\n");
  EXPECT_EQ(ReadBytes(dir_.Find("oupshist.dat")), original);
  const std::vector<Record> carried = ReadHistoryFile(dir_ / "UpsHist.dat", step().newLength);
  EXPECT_EQ(carried, (std::vector<Record>{Widened(old[1]), Widened(old[3]), Widened(old[0]),
                                          Widened(old[2])}));
  const ProgramResult verify =
      RunProgram(HISTTOOL_PATH, {"verify", "oUpsHist.dat", "UpsHist.dat"}, dir_.path());
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

TEST_P(UpgradeTest, ARefusedInsertionIsReportedAndTheRestIsCarried) {
  // Key 0 of this old file admits duplicates; the new file's does not.
  const std::vector<Record> old = {Old("A00001", 1), Old("D00004", 2), Old("D00004", 3),
                                   Old("E00005", 4)};
  MakeOld(old, /*duplicateIds=*/true);
  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "A00001\r\nD00004\r\nD00004\r\nE00005\r\n");
  EXPECT_NE(result.err.find("\"D00004\" not carried"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("status 5"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("1 of 4 records were not carried"), std::string::npos) << result.err;
  EXPECT_EQ(ReadHistoryFile(dir_ / "UpsHist.dat", step().newLength),
            (std::vector<Record>{Widened(old[0]), Widened(old[1]), Widened(old[3])}));
}

TEST_P(UpgradeTest, AnOUpsHistDatInTheWayStopsTheRunBeforeAnythingChanges) {
  MakeOld({Old("A00001", 1)});
  for (const char* stale : {"oUpsHist.dat", "OUPSHIST.DAT"}) {
    WriteBytes(dir_ / stale, "records of an earlier run");
    const std::string original = ReadBytes(dir_.Find("UpsHist.dat"));
    const std::vector<std::string> entries = dir_.Entries();
    const ProgramResult result = Run();
    EXPECT_EQ(result.exitCode, 1) << stale;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("already there"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Nothing was changed"), std::string::npos) << result.err;
    EXPECT_EQ(ReadBytes(dir_.Find("UpsHist.dat")), original);
    EXPECT_EQ(ReadBytes(dir_ / stale), "records of an earlier run");
    EXPECT_EQ(dir_.Entries(), entries);
    fs::remove(dir_ / stale);
  }
}

TEST_P(UpgradeTest, TwoHistoryFilesDifferingOnlyInCaseAreReportedAsSuch) {
  // Only a case-sensitive file system can hold both; the rename moves one of them.
  MakeOld({Old("A00001", 1)});
  const fs::path first = dir_.Find("UpsHist.dat");
  WriteBytes(dir_ / "upshist.dat", "a second history file");
  ASSERT_TRUE(fs::exists(first));
  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("differ only in case"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Nothing was changed"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(first)) << "the run never creates over a history file";
}

TEST_P(UpgradeTest, ArgumentsAreAnsweredWithoutTouchingAFile) {
  MakeOld({Old("A00001", 1)});
  const std::vector<std::string> entries = dir_.Entries();
  const ProgramResult help = RunProgram(step().program, {"--help"}, dir_.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  const std::string layouts = step().newLength == 231
                                  ? "from layout 1 (229-byte records) to layout 2\n(231-byte"
                                  : "from layout 2 (231-byte records) to layout 3\n(241-byte";
  EXPECT_NE(help.out.find(layouts), std::string::npos) << help.out;
  const ProgramResult other = RunProgram(step().program, {"now"}, dir_.path());
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("takes no arguments"), std::string::npos) << other.err;
  EXPECT_EQ(dir_.Entries(), entries);
}

TEST_P(UpgradeTest, ASecondRunOnAnUpgradedDirectoryChangesNothing) {
  MakeOld({Old("A00001", 1), Old("B00002", 2)});
  ASSERT_EQ(Run().exitCode, 0);
  const std::string upgraded = ReadBytes(dir_.Find("UpsHist.dat"));
  const std::string kept = ReadBytes(dir_.Find("oupshist.dat"));
  const ProgramResult second = Run();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadBytes(dir_.Find("UpsHist.dat")), upgraded);
  EXPECT_EQ(ReadBytes(dir_.Find("oupshist.dat")), kept);
}

TEST_P(UpgradeTest, AReadErrorInTheOldFileIsReportedAfterTheRecordsBeforeIt) {
  std::vector<Record> old;
  for (uint32_t i = 0; i < 3000; ++i) old.push_back(Old("R" + std::to_string(10000 + i), i));
  MakeOld(old);
  // Record pages in the middle of the file overwritten: the file opens and its statistics count
  // its records (through an index), reading the records fails part way.
  const fs::path file = dir_.Find("UpsHist.dat");
  std::vector<int> pages;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT pageno FROM dbstat WHERE name = 'records' AND "
                                 "pagetype = 'leaf' ORDER BY pageno",
                                 -1, &query, nullptr),
              SQLITE_OK);
    while (sqlite3_step(query) == SQLITE_ROW) pages.push_back(sqlite3_column_int(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  ASSERT_GT(pages.size(), 30u);
  std::string bytes = ReadBytes(file);
  constexpr std::size_t kPageSize = 4096;
  for (std::size_t i = pages.size() / 3; i < pages.size() * 2 / 3; ++i) {
    bytes.replace((static_cast<std::size_t>(pages[i]) - 1) * kPageSize, kPageSize, kPageSize,
                  '\xff');
  }
  WriteBytes(file, bytes);

  const ProgramResult result = Run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("reading oupshist.dat failed after"), std::string::npos) << result.err;
  // What was printed was carried, in order.
  const std::size_t printed = result.out.size() / 8;
  EXPECT_GT(printed, 0u);
  EXPECT_LT(printed, old.size());
  const std::vector<Record> carried = ReadHistoryFile(dir_.Find("UpsHist.dat"), step().newLength);
  ASSERT_EQ(carried.size(), printed);
  for (std::size_t i = 0; i < printed; ++i) EXPECT_EQ(carried[i], Widened(old[i])) << i;
}

TEST_P(UpgradeTest, AReaderOfTheOutputThatWentAwayDoesNotStopTheCopying) {
  const std::vector<Record> old = {Old("A00001", 1), Old("B00002", 2)};
  MakeOld(old);
  const ProgramResult result = RunWithOutputClosed(step().program, dir_.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("could not write the identifiers"), std::string::npos) << result.err;
  EXPECT_EQ(ReadHistoryFile(dir_.Find("UpsHist.dat"), step().newLength),
            (std::vector<Record>{Widened(old[0]), Widened(old[1])}));
}

INSTANTIATE_TEST_SUITE_P(BothSteps, UpgradeTest, ::testing::Values(kReform2, kReform3),
                         [](const ::testing::TestParamInfo<Step>& param) {
                           return StepName(param.param);
                         });

// One step is enough: both are one source, and the old file takes a while to make.
TEST(UpgradeFullDiskTest, AFullDiskStopsTheCopyingAndSaysHowToGoBack) {
  ScratchDir dir;
  // More records than one write group, each group far more than the new file may grow by.
  std::vector<Record> old;
  for (uint32_t i = 0; i < 12000; ++i) old.push_back(MakeRecord(229, "F" + std::to_string(i), i));
  MakeHistoryFile(dir / "UpsHist.dat", 229, old);
  const std::string original = ReadBytes(dir.Find("UpsHist.dat"));

  const ProgramResult result = RunWithFileSizeLimit(kReform2.program, dir.path(), 256 * 1024);
  EXPECT_EQ(result.exitCode, 1);
  const bool statusNamed = result.err.find("failed (status 18") != std::string::npos ||
                           result.err.find("failed (status 2 ") != std::string::npos;
  EXPECT_TRUE(statusNamed) << result.err;
  EXPECT_NE(result.err.find("the copying stopped there, and UPSHIST.DAT is incomplete"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("oupshist.dat holds every record, unchanged."), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("To go back to the state before the run:\n    "), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("records were not carried"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("closing"), std::string::npos) << "said once: " << result.err;
  // Stopped at the first failed insertion, its identifier the last line.
  EXPECT_LT(result.out.size() / 8, old.size());
  EXPECT_EQ(ReadBytes(dir.Find("oupshist.dat")), original);
}

// Fewer records than a group: the failed commit comes at the close, or from the flusher when
// the run is slow; either way every insertion was answered 0 up to it, and the run says the new
// file is incomplete, with the status.
TEST(UpgradeFullDiskTest, AFailedLastCommitNamesItsStatus) {
  ScratchDir dir;
  std::vector<Record> old;
  for (uint32_t i = 0; i < 2000; ++i) old.push_back(MakeRecord(229, "G" + std::to_string(i), i));
  MakeHistoryFile(dir / "UpsHist.dat", 229, old);

  const ProgramResult result = RunWithFileSizeLimit(kReform2.program, dir.path(), 256 * 1024);
  EXPECT_EQ(result.exitCode, 1);
  const bool atClose = result.err.find("closing UPSHIST.DAT failed (status ") != std::string::npos;
  const bool atInsert = result.err.find("into UPSHIST.DAT failed (status ") != std::string::npos;
  EXPECT_TRUE(atClose != atInsert) << result.err;
  EXPECT_NE(result.err.find("UPSHIST.DAT is incomplete"), std::string::npos) << result.err;
  // What was lost is told by what the file holds, not guessed.
  if (atClose) {
    EXPECT_NE(result.err.find(" of the 2,000 records carried"), std::string::npos) << result.err;
  }
  EXPECT_NE(result.err.find("To go back to the state before the run:\n    "), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find(" files)"), std::string::npos) << result.err;
}

// A layout-1 history file of 20,000 records in `dir`, two write groups' worth.
void MakeLargeOldFile(const ScratchDir& dir, const std::string& prefix) {
  std::vector<Record> records;
  for (uint32_t i = 0; i < 20000; ++i) {
    records.push_back(MakeRecord(229, prefix + std::to_string(10000 + i), i));
  }
  MakeHistoryFile(dir / "UpsHist.dat", 229, records);
}

TEST(UpgradeKillTest, AKilledRunLeavesTheOldFileByteIdentical) {
  ScratchDir dir;
  MakeLargeOldFile(dir, "K");
  const std::string original = ReadBytes(dir.Find("UpsHist.dat"));
  // Killed once the first block of identifiers has arrived, in the middle of the copying.
  const ProgramResult result = KillAfterOutput(kReform2.program, dir.path(), 8);
  EXPECT_GE(result.out.size(), 8u);
  // Normally killed; a run that got to its end first has still to leave the old file intact.
  EXPECT_TRUE(result.signal == SIGKILL || result.exitCode == 0);
  EXPECT_EQ(ReadBytes(dir.Find("oupshist.dat")), original);
  // However far the copying got, the new file is consistent, also while its load had put off
  // building indexes.
  const recmgr::CheckReport report = recmgr::CheckFile(dir.Find("UpsHist.dat").string());
  EXPECT_TRUE(report.ok) << report.detail;
}

// A run killed after its first group commit leaves that group in the new file's journal. The
// next step reads that file and must leave it, journal and all, byte for byte as it was: folding
// the journal in would rewrite the file (and need a file's worth of free space).
TEST(UpgradeKillTest, TheNextStepReadsAKilledRunsFileWithoutRewritingIt) {
  ScratchDir dir;
  MakeLargeOldFile(dir, "J");
  // Killed after two blocks of identifiers: past the first group of 10,000, before the end.
  const ProgramResult killed = KillAfterOutput(kReform2.program, dir.path(), 12000 * 8);
  ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
  // The operator puts the old file aside and carries on with what the killed run made.
  ScratchDir aside;
  for (const std::string& name : dir.Entries()) {
    if (name.rfind("oupshist.dat", 0) == 0) fs::rename(dir / name, aside / name);
  }
  const std::string partial = dir.Find("UpsHist.dat").string();
  ASSERT_TRUE(fs::exists(partial + "-wal") && fs::file_size(partial + "-wal") > 0);
  const std::string file = ReadBytes(partial);
  const std::string journal = ReadBytes(partial + "-wal");

  const ProgramResult next = RunProgram(kReform3.program, {}, dir.path());
  EXPECT_EQ(next.exitCode, 0) << next.err;
  const std::string kept = dir.Find("oupshist.dat").string();
  EXPECT_EQ(ReadBytes(kept), file);
  EXPECT_EQ(ReadBytes(kept + "-wal"), journal);
}

}  // namespace
}  // namespace reform::testing
