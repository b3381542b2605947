// The upgrade programs with the server setting: reform2 carries a local layout-1 file into a
// server file, reform3 that server file into another, exactly as the same runs do on local
// files; a run killed midway leaves the old file, local or on the server, as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "recmgr/server/server_address.h"
#include "recmgr/testing/store_kind.h"
#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

using recmgr::testing::StoreKind;
using recmgr::testing::StoreOf;

// Layout-1 records inserted out of identifier order, with zero bytes, blanks and extreme numbers.
std::vector<Record> OldRecords(std::size_t count, const std::string& prefix) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = (i * 7919) % count;
    records.push_back(
        MakeRecord(229, prefix + std::to_string(10000 + n), static_cast<uint32_t>(n)));
  }
  return records;
}

// What a file holds as the tools see it: its shape and every record, through every key.
struct Contents {
  FileShape shape;
  std::string saved;  // rmutil save: every record's bytes, in key-0 order
  std::string stat;   // rmutil stat, without the file's name and its store
};

Contents ContentsOf(const fs::path& dir, const std::string& name) {
  Contents contents;
  contents.shape = StatFile(dir / name);
  const ProgramResult save = RunProgram(RMUTIL_PATH, {"save", name}, dir);
  EXPECT_EQ(save.exitCode, 0) << save.err;
  contents.saved = save.out;
  const ProgramResult stat = RunProgram(RMUTIL_PATH, {"stat", name}, dir);
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  contents.stat = stat.out.substr(stat.out.find('\n') + 1);
  // Where the file is differs, by design; everything else must not.
  const std::size_t store = contents.stat.find("  store ");
  if (store != std::string::npos) {
    contents.stat.erase(store, contents.stat.find('\n', store) + 1 - store);
  }
  return contents;
}

class UpgradeOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    recmgr::testing::UseStore(StoreKind::kServer);
    if (IsSkipped() || HasFatalFailure()) return;
    setting_ = getenv(recmgr::kServerSettingVariable);
    Local();
  }
  void TearDown() override {
    recmgr::testing::DropServerFilesUnder(local_.path());
    recmgr::testing::DropServerFilesUnder(server_.path());
    Local();
  }

  // Where the runs and this process put new files from now on.
  static void Local() { unsetenv(recmgr::kServerSettingVariable); }
  void Server() const { setenv(recmgr::kServerSettingVariable, setting_.c_str(), 1); }

  std::string setting_;
  ScratchDir local_;
  ScratchDir server_;
};

TEST_F(UpgradeOnServer, BothStepsCarryEveryRecordAsTheLocalRunsDo) {
  const std::vector<Record> old = OldRecords(3000, "U");
  MakeHistoryFile(local_ / "UpsHist.dat", 229, old);
  MakeHistoryFile(server_ / "UpsHist.dat", 229, old);
  ASSERT_EQ(ReadBytes(local_.Find("UpsHist.dat")), ReadBytes(server_.Find("UpsHist.dat")));

  for (const char* program : {REFORM2_PATH, REFORM3_PATH}) {
    SCOPED_TRACE(program);
    // The operator keeps the file the earlier step left aside, out of the next step's way.
    for (const ScratchDir* dir : {&local_, &server_}) {
      fs::create_directory(*dir / "earlier");
      for (const std::string& name : dir->Entries()) {
        if (name.rfind("oupshist.dat", 0) == 0) fs::rename(*dir / name, *dir / "earlier" / name);
      }
    }
    Local();
    const ProgramResult locally = RunProgram(program, {}, local_.path());
    ASSERT_EQ(locally.exitCode, 0) << locally.err;
    Server();
    const ProgramResult onServer = RunProgram(program, {}, server_.path());
    ASSERT_EQ(onServer.exitCode, 0) << onServer.err;
    EXPECT_EQ(onServer.out, locally.out);  // the identifiers, in the same order
    EXPECT_EQ(onServer.err, locally.err);

    EXPECT_EQ(StoreOf(server_.Find("UpsHist.dat").string()), StoreKind::kServer);
    const Contents expected = ContentsOf(local_.path(), "UpsHist.dat");
    const Contents got = ContentsOf(server_.path(), "UpsHist.dat");
    EXPECT_EQ(got.shape.recordLength, expected.shape.recordLength);
    EXPECT_EQ(got.shape.keys, 5);
    EXPECT_EQ(got.shape.records, old.size());
    EXPECT_TRUE(got.saved == expected.saved) << "the records differ from the local run's";
    EXPECT_EQ(got.stat, expected.stat);
    // Through every key, both ways, the same records in the same order as the old file's;
    // verify ends with the offline check of the new file.
    const ProgramResult verify =
        RunProgram(HISTTOOL_PATH, {"verify", "oUpsHist.dat", "UpsHist.dat"}, server_.path());
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  }
  // The layout-1 file stayed local; the layout-2 file the first run made is kept on the server.
  EXPECT_EQ(StoreOf(server_.Find("oupshist.dat").string()), StoreKind::kServer);
  EXPECT_EQ(ReadHistoryFile(server_.Find("oupshist.dat"), 231),
            ReadHistoryFile(local_.Find("oupshist.dat"), 231));
}

// Every file of `dir` with its bytes: what "nothing was changed" compares.
std::vector<std::pair<std::string, std::string>> Snapshot(const ScratchDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : dir.Entries()) files.emplace_back(name, ReadBytes(dir / name));
  return files;
}

// The environment variable `name` set to `value` (unset for nullptr) for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = getenv(name)) was_ = was;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedVariable() {
    if (was_) {
      setenv(name_, was_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// A server setting that cannot serve is found by the checks before the rename, with its real
// reason, by the run and by --check alike: exit 1 and nothing changed.
TEST_F(UpgradeOnServer, ASettingThatCannotServeIsRefusedBeforeTheRename) {
  const struct {
    const char* name;
    std::string setting;
    const char* passwordFile;  // PGPASSFILE for the run; nullptr: the test server's
    const char* says;
  } cases[] = {
      {"no password file", setting_, "/nonexistent/pgpass",
       "the server asks for a password and none was found: libpq looked in /nonexistent/pgpass "
       "(PGPASSFILE), which does not exist"},
      {"a closed port", "host=127.0.0.1 port=1 dbname=histreform", nullptr,
       "port 1 failed: Connection refused"},
      {"a password in the setting", setting_ + " password=secret", nullptr,
       "the server setting must not hold a password"},
      {"a mistyped keyword", "hots=127.0.0.1 dbname=histreform", nullptr,
       "RECMGR_SERVER is wrong: unknown keyword 'hots' in the server setting"},
  };
  MakeHistoryFile(local_ / "UpsHist.dat", 229, OldRecords(50, "S"));
  const auto before = Snapshot(local_);
  for (const auto& c : cases) {
    ScopedVariable password("PGPASSFILE",
                            c.passwordFile != nullptr ? c.passwordFile : getenv("PGPASSFILE"));
    ScopedVariable server(recmgr::kServerSettingVariable, c.setting.c_str());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
      const ProgramResult run = RunProgram(REFORM2_PATH, args, local_.path());
      EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.err;
      EXPECT_EQ(run.out, "") << c.name;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
      EXPECT_NE(run.err.find("reform2: Nothing was changed.\n"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("\n    unset RECMGR_SERVER\n"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("secret"), std::string::npos) << "a password shown: " << run.err;
      EXPECT_TRUE(Snapshot(local_) == before) << c.name << ": something was changed";
    }
  }
  // With a setting that serves, --check passes and still changes nothing.
  Server();
  const ProgramResult check = RunProgram(REFORM2_PATH, {"--check"}, local_.path());
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_NE(check.out.find("passes every check before the rename"), std::string::npos) << check.out;
  EXPECT_TRUE(Snapshot(local_) == before);
}

// Every tool that fails to open a server file says why, as its server answered.
TEST_F(UpgradeOnServer, EveryToolSaysWhyAServerFileDoesNotOpen) {
  Server();
  MakeHistoryFile(server_ / "UpsHist.dat", 229, OldRecords(20, "T"));
  // A link whose tables are gone: dropped on the server behind its back.
  fs::create_directory(server_ / "gone");
  MakeHistoryFile(server_ / "gone" / "Gone.dat", 229, OldRecords(20, "G"));
  recmgr::testing::DropServerFilesUnder(server_ / "gone");

  const struct {
    const char* file;
    const char* passwordFile;
    const char* says;
  } cases[] = {
      {"gone/Gone.dat", nullptr, "(status 12 (file not found): the server holds no tables rm_"},
      {"UpsHist.dat", "/nonexistent/pgpass",
       "(status 46 (access denied): cannot reach the server host=127.0.0.1 "},
  };
  for (const auto& c : cases) {
    ScopedVariable password("PGPASSFILE",
                            c.passwordFile != nullptr ? c.passwordFile : getenv("PGPASSFILE"));
    const std::vector<std::pair<const char*, std::vector<std::string>>> tools = {
        {RMUTIL_PATH, {"stat", c.file}},
        {RMUTIL_PATH, {"check", c.file}},
        {HISTTOOL_PATH, {"show", c.file}},
        {HISTTOOL_PATH, {"verify", c.file, c.file}},
    };
    for (const auto& [tool, args] : tools) {
      const ProgramResult result = RunProgram(tool, args, server_.path());
      EXPECT_NE(result.exitCode, 0) << args[0];
      EXPECT_NE(result.err.find(c.says), std::string::npos) << args[0] << ": " << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
          << "said once: " << result.err;
    }
  }
  // A new file the setting cannot take: gen names the cause.
  ScopedVariable password("PGPASSFILE", "/nonexistent/pgpass");
  const ProgramResult gen = RunProgram(
      HISTTOOL_PATH, {"gen", "--layout", "1", "--records", "5", "new.dat"}, server_.path());
  EXPECT_EQ(gen.exitCode, 1);
  EXPECT_NE(gen.err.find("cannot create new.dat (status 46 (access denied): the server setting "
                         "RECMGR_SERVER ("),
            std::string::npos)
      << gen.err;
  EXPECT_NE(gen.err.find("none was found"), std::string::npos) << gen.err;
}

// A run killed in the middle of its copying, from a local file (parameter "local") and from a
// server file ("server"): the old file keeps every record, and histtool undo puts the directory
// back as it was.
class KilledUpgradeOnServer : public UpgradeOnServer,
                              public ::testing::WithParamInterface<StoreKind> {};

TEST_P(KilledUpgradeOnServer, LeavesTheOldFileAndUndoBringsItBack) {
  const bool local = GetParam() == StoreKind::kLocal;
  const ScratchDir& dir = local ? local_ : server_;
  const std::vector<Record> old = OldRecords(20000, "K");
  if (local) {
    Local();
  } else {
    Server();
  }
  MakeHistoryFile(dir / "UpsHist.dat", 229, old);
  ASSERT_EQ(StoreOf(dir.Find("UpsHist.dat").string()), GetParam());
  const std::string original = ReadBytes(dir.Find("UpsHist.dat"));

  // Killed past the first group of 10,000 records, before the end.
  Server();
  const ProgramResult killed = KillAfterOutput(REFORM2_PATH, dir.path(), 12000 * 8);
  ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
  const std::size_t printed = killed.out.size() / 8;
  EXPECT_LT(printed, old.size());
  EXPECT_EQ(ReadBytes(dir.Find("oupshist.dat")), original);  // the file, or its link
  EXPECT_EQ(StoreOf(dir.Find("UpsHist.dat").string()), StoreKind::kServer);
  std::vector<Record> sorted = old;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(ReadHistoryFile(dir.Find("oupshist.dat"), 229) == sorted)
      << "the old file lost or changed records";
  // What the killed run committed reads whole: the first records, in order. (It may have
  // printed more identifiers than were read before the kill.)
  const std::vector<Record> carried = ReadHistoryFile(dir.Find("UpsHist.dat"), 231);
  ASSERT_LE(carried.size(), old.size());
  for (std::size_t i = 0; i < carried.size(); ++i) {
    Record widened = sorted[i];
    widened.resize(231, 0);
    ASSERT_EQ(carried[i], widened) << i;
  }

  const std::string newLink = ReadBytes(dir.Find("UpsHist.dat"));
  const ProgramResult undo = RunProgram(HISTTOOL_PATH, {"undo"}, dir.path());
  ASSERT_EQ(undo.exitCode, 0) << undo.err;
  for (const std::string& entry : dir.Entries()) {
    EXPECT_EQ(entry.rfind("UpsHist.dat", 0), 0u) << entry << " left over";
  }
  EXPECT_EQ(ReadBytes(dir / "UpsHist.dat"), original);
  EXPECT_TRUE(ReadHistoryFile(dir / "UpsHist.dat", 229) == sorted);
  // The killed run's file went, its tables on the server too.
  ScratchDir probe;
  WriteBytes(probe / "new.dat", newLink);
  EXPECT_EQ(recmgr::testing::CommittedRecords((probe / "new.dat").string()), -1);
  recmgr::testing::DropServerFilesUnder(probe.path());
}

INSTANTIATE_ON_BOTH_STORES(KilledUpgradeOnServer);

}  // namespace
}  // namespace reform::testing
