// histtool and rmutil end to end: the built tools run in scratch directories.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "recmgr/resident.h"
#include "recmgr/testing/test_server.h"
#include "reform/testing/e2e_support.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using reform::testing::FileShape;
using reform::testing::MakeHistoryFile;
using reform::testing::MakeRecord;
using reform::testing::ProgramResult;
using reform::testing::ReadBytes;
using reform::testing::Record;
using reform::testing::RunProgram;
using reform::testing::ScratchDir;
using reform::testing::WriteBytes;

ProgramResult Histtool(const ScratchDir& dir, const std::vector<std::string>& args) {
  return RunProgram(HISTTOOL_PATH, args, dir.path());
}
ProgramResult Rmutil(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::string& input = "") {
  return RunProgram(RMUTIL_PATH, args, dir.path(), input);
}

TEST(ToolsE2eTest, WrongCommandLinesAreUsageErrorsAndHelpIsThere) {
  ScratchDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"frobnicate"},
           {"gen", "--layout", "4", "--records", "1", "X.DAT"},
           {"gen", "--layout", "1", "X.DAT"},
           {"gen", "--layout", "1", "--records", "-3", "X.DAT"},
           {"gen", "--layout", "1", "--records", "3"},
           {"gen", "--layout", "1", "--layout", "2", "--records", "3", "X.DAT"},
           {"show", "--limit", "1", "--limit", "2", "X.DAT"},
           {"show"},
           {"verify", "A.DAT"}}) {
    const ProgramResult result = Histtool(dir, args);
    EXPECT_EQ(result.exitCode, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("histtool: "), std::string::npos);
  }
  EXPECT_TRUE(dir.Entries().empty());
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"stat"}, {"nope", "F"}}) {
    EXPECT_EQ(Rmutil(dir, args).exitCode, 2);
  }
  EXPECT_NE(Histtool(dir, {"--help"}).out.find("histtool gen --layout N"), std::string::npos);
  EXPECT_NE(Rmutil(dir, {"--help"}).out.find("rmutil check [--json] FILE"), std::string::npos);
}

TEST(ToolsE2eTest, GenIsReproducibleAndNeverOverwrites) {
  ScratchDir a, b;
  for (const ScratchDir* dir : {&a, &b}) {
    const ProgramResult gen =
        Histtool(*dir, {"gen", "--layout", "2", "--records", "500", "--seed", "9", "h.dat"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
  }
  const ProgramResult savedA = Rmutil(a, {"save", "h.dat"});
  ASSERT_EQ(savedA.exitCode, 0) << savedA.err;
  EXPECT_EQ(savedA.out.size(), 500u * 231);
  EXPECT_EQ(Rmutil(b, {"save", "h.dat"}).out, savedA.out);
  const FileShape shape = reform::testing::StatFile(a.Find("h.dat"));
  EXPECT_EQ(shape.keys, 5);
  EXPECT_EQ(shape.records, 500u);

  const std::string before = ReadBytes(a.Find("h.dat"));
  const ProgramResult again = Histtool(a, {"gen", "--layout", "1", "--records", "5", "H.DAT"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(ReadBytes(a.Find("h.dat")), before);
}

TEST(ToolsE2eTest, ShowDecodesFieldByField) {
  ScratchDir dir;
  Record record = MakeRecord(229, "AB", 1);  // Fixed1 is the most negative value
  const int16_t minusTwo = -2;
  std::memcpy(record.data() + 151, &minusTwo, 2);  // Int1
  MakeHistoryFile(dir / "h.dat", 229, {record, MakeRecord(229, "C00003", 2)});
  const ProgramResult result = Histtool(dir, {"show", "h.dat"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("record 1 of 2\n  HistId  \"AB    \"\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  Int1    -2\n"), std::string::npos);
  EXPECT_NE(result.out.find("  Fixed1  -922337203685477.5808\n"), std::string::npos);
  EXPECT_NE(result.out.find("record 2 of 2\n  HistId  \"C00003\""), std::string::npos);
  EXPECT_EQ(result.out.find("Int6"), std::string::npos);  // layout 1 has none
}

// NEW made by hand from OLD's records, each case with one fault (or none).
TEST(ToolsE2eTest, VerifyFindsEachKindOfDifference) {
  std::vector<Record> old;
  for (uint32_t i = 0; i < 20; ++i) old.push_back(MakeRecord(229, "V" + std::to_string(i + 10), i));
  auto widened = [&old] {
    std::vector<Record> records;
    for (Record r : old) {
      r.resize(231, 0);
      records.push_back(r);
    }
    return records;
  };
  const struct {
    const char* name;
    int newLength;
    void (*fault)(std::vector<Record>&);
    const char* verdict;
  } cases[] = {
      {"none", 231, [](std::vector<Record>&) {}, "OK: 20 records"},
      {"missing", 231, [](std::vector<Record>& r) { r.pop_back(); }, "NEW lacks record"},
      {"extra", 231, [](std::vector<Record>& r) { r.push_back(MakeRecord(231, "W99999", 1)); },
       "NEW has records that OLD does not"},
      {"changed", 231, [](std::vector<Record>& r) { r[3][160] ^= 1; }, "field Fixed1"},
      {"int6", 231, [](std::vector<Record>& r) { r[5][230] = 1; }, "added field Int6"},
      {"length", 241,
       [](std::vector<Record>& r) {
         for (Record& x : r) x.resize(241, ' ');
       },
       "NEW has records of 241 bytes"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    MakeHistoryFile(dir / "old.dat", 229, old);
    std::vector<Record> records = widened();
    c.fault(records);
    MakeHistoryFile(dir / "new.dat", static_cast<int16_t>(c.newLength), records);
    const ProgramResult result = Histtool(dir, {"verify", "old.dat", "new.dat"});
    EXPECT_EQ(result.exitCode, std::string(c.name) == "none" ? 0 : 1) << c.name;
    EXPECT_NE(result.out.find(c.verdict), std::string::npos) << c.name << ": " << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    // The same verdict as the exit code alone (-q) and as one JSON object (--json).
    const ProgramResult quiet = Histtool(dir, {"verify", "-q", "old.dat", "new.dat"});
    EXPECT_EQ(quiet.exitCode, result.exitCode) << c.name;
    EXPECT_EQ(quiet.out + quiet.err, "") << c.name;
    const ProgramResult json = Histtool(dir, {"verify", "--json", "old.dat", "new.dat"});
    EXPECT_EQ(json.exitCode, result.exitCode) << c.name;
    const std::string verdict = result.exitCode == 0 ? R"("verdict":"ok","layout":2,"records":20,)"
                                                     : R"("verdict":"different","layout":2,)";
    EXPECT_EQ(json.out.rfind(R"({"old":"old.dat","new":"new.dat",)" + verdict, 0), 0u)
        << c.name << ": " << json.out;
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  }
}

// What --from and --limit pick: identifiers sort blank-padded, so "AB" comes before "B".
TEST(ToolsE2eTest, ShowStartsAtAnIdentifierAndStopsAtALimit) {
  ScratchDir dir;
  MakeHistoryFile(
      dir / "h.dat", 229,
      {MakeRecord(229, "AB", 1), MakeRecord(229, "B00002", 2), MakeRecord(229, "C00003", 3)});
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ids;  // the records shown, in order
  } cases[] = {
      {{"--from", "B"}, {"B00002", "C00003"}},
      {{"--from", "AB", "--limit", "1"}, {"AB    "}},
      {{"--limit", "2", "--from", "B00002"}, {"B00002", "C00003"}},
      {{"--from", "C00003"}, {"C00003"}},
      {{"--from", "D"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"show"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("h.dat");
    const ProgramResult result = Histtool(dir, args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> shown;
    for (std::size_t at = 0; (at = result.out.find("  HistId  \"", at)) != std::string::npos;) {
      at += 11;
      shown.push_back(result.out.substr(at, 6));
    }
    EXPECT_EQ(shown, c.ids) << args[1] << " " << args[2] << "\n" << result.out;
    if (c.ids.empty()) {
      EXPECT_EQ(result.out, "h.dat holds no record with identifier \"D\" or after it\n");
    }
  }
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"show", "--from", "TOOLONG", "h.dat"},
                                             {"show", "--from", "", "h.dat"},
                                             {"show", "--from", "A", "--from", "B", "h.dat"},
                                             {"show", "h.dat", "--from"}}) {
    const ProgramResult result = Histtool(dir, bad);
    EXPECT_EQ(result.exitCode, 2) << bad[2];
    EXPECT_EQ(result.out, "");
  }
}

// --json gives one object on one line, for a file and for a failure; -q and --json do not mix.
TEST(ToolsE2eTest, JsonOutputIsOneObjectWithStableKeys) {
  ScratchDir dir;
  MakeHistoryFile(dir / "h.dat", 229, {MakeRecord(229, "A00001", 1), MakeRecord(229, "A00002", 2)});
  const struct {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> members;  // each in the output, in this order
    bool errorOnStderr;
  } cases[] = {
      {RMUTIL_PATH,
       {"stat", "--json", "h.dat"},
       0,
       {R"({"file":"h.dat","store":"local","server_file":false,"record_length":229,"layout":1,)",
        R"("records":2,"format":2,"record_checksums":true,"keys":[{"unique":true,)",
        R"("segments":[{"position":1,"length":6,"flags":2,"type":"string","null_value":null}]})",
        R"("type":"unsigned binary")"},
       false},
      {RMUTIL_PATH,
       {"check", "h.dat", "--json"},
       0,
       {R"({"file":"h.dat","consistent":true,"records":2,"record_checksums":true,"detail":)",
        R"("bad_records":0,"problems":[]})"},
       false},
      {RMUTIL_PATH,
       {"stat", "--json", "missing.dat"},
       1,
       {R"j({"file":"missing.dat","error":"cannot open missing.dat (status 12 (file not found))"})j"},
       true},
      {RMUTIL_PATH,
       {"check", "--json", "missing.dat"},
       1,
       {R"({"file":"missing.dat","error":)"},
       true},
      {HISTTOOL_PATH,
       {"verify", "--json", "h.dat", "missing.dat"},
       2,
       {R"({"old":"h.dat","new":"missing.dat","verdict":"error","error":"cannot open missing.dat)"},
       true},
  };
  for (const auto& c : cases) {
    const ProgramResult result = RunProgram(c.program, c.args, dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.args[2];
    std::size_t at = 0;
    for (const std::string& member : c.members) {
      at = result.out.find(member, at);
      EXPECT_NE(at, std::string::npos) << member << "\nin " << result.out;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_EQ(result.err.find("cannot open") != std::string::npos, c.errorOnStderr) << result.err;
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"verify", "-q", "--json", "h.dat", "h.dat"}, {"verify", "--jsn", "h.dat", "h.dat"}}) {
    EXPECT_EQ(Histtool(dir, bad).exitCode, 2) << bad[1];
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"save", "--json", "h.dat"}, {"stat", "--json", "--json", "h.dat"}}) {
    EXPECT_EQ(Rmutil(dir, bad).exitCode, 2) << bad[0];
  }
}

TEST(ToolsE2eTest, SaveLoadRoundTripAndCheck) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "3", "--records", "300", "a.dat"}).exitCode, 0);
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "3", "--records", "0", "b.dat"}).exitCode, 0);
  const std::string saved = Rmutil(dir, {"save", "a.dat"}).out;
  const ProgramResult load = Rmutil(dir, {"load", "b.dat"}, saved);
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_NE(load.err.find("loaded 300 records into b.dat, which now holds 300"), std::string::npos)
      << load.err;
  EXPECT_EQ(Rmutil(dir, {"save", "b.dat"}).out, saved);
  const ProgramResult check = Rmutil(dir, {"check", "B.DAT"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out,
            "B.DAT: consistent, 300 records, 5 keys agree, every record matches its checksum\n");
  const ProgramResult stat = Rmutil(dir, {"stat", "b.dat"});
  EXPECT_NE(stat.out.find("record length  241\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("records        300\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("checksums      every record (format 2)\n"), std::string::npos);
  EXPECT_NE(stat.out.find("position 222, length 4, unsigned binary"), std::string::npos);

  // A load that fails part way leaves the file as it was: here the 301st record repeats the
  // first one's identifier, and the 300 before it are taken back.
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "3", "--records", "0", "c.dat"}).exitCode, 0);
  const ProgramResult duplicate = Rmutil(dir, {"load", "c.dat"}, saved + saved.substr(0, 241));
  EXPECT_EQ(duplicate.exitCode, 1);
  EXPECT_NE(duplicate.err.find("record 301 was refused (status 5 (duplicate key value)); "
                               "nothing was loaded, c.dat is as it was"),
            std::string::npos)
      << duplicate.err;
  EXPECT_EQ(Rmutil(dir, {"save", "c.dat"}).out, "");
  // Input of another record length is refused before anything is inserted.
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "2", "--records", "0", "d.dat"}).exitCode, 0);
  const ProgramResult misfit = Rmutil(dir, {"load", "d.dat"}, saved.substr(0, 241 * 3));
  EXPECT_EQ(misfit.exitCode, 1);
  EXPECT_NE(misfit.err.find("the input is 723 bytes, not a whole number of d.dat's 231-byte "
                            "records"),
            std::string::npos)
      << misfit.err;
  EXPECT_EQ(Rmutil(dir, {"save", "d.dat"}).out, "");
}

// Reading needs nothing written beside the file: in a writable directory, in a read-only one,
// and with every write refused (as on a full disk), the reading commands work and leave the
// directory as it was; writes in the read-only one answer their status.
TEST(ToolsE2eTest, FilesAreReadInAReadOnlyDirectoryAndOnAFullDisk) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "40", "h.dat"}).exitCode, 0);
  const std::string file = ReadBytes(dir.Find("h.dat"));
  const std::vector<std::string> entries = dir.Entries();
  const std::vector<std::vector<std::string>> reads = {
      {RMUTIL_PATH, "stat", "h.dat"},
      {RMUTIL_PATH, "check", "h.dat"},
      {RMUTIL_PATH, "save", "h.dat"},
      {HISTTOOL_PATH, "show", "--limit", "2", "h.dat"},
      {HISTTOOL_PATH, "verify", "h.dat", "h.dat"}};
  auto expectRead = [](const std::vector<std::string>& command, const ProgramResult& result) {
    const std::string& what = command[1];
    if (what == "verify") {  // both files opened and compared (a file is not its own upgrade)
      EXPECT_NE(result.out.find("DIFFERENT: NEW has records of 229 bytes"), std::string::npos)
          << result.out << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 0) << what << ": " << result.out << result.err;
    }
    if (what == "save") {
      EXPECT_EQ(result.out.size(), 40u * 229);
    }
    if (what == "check") {
      EXPECT_NE(result.out.find("consistent, 40 records"), std::string::npos) << result.out;
    }
  };
  auto argsOf = [](const std::vector<std::string>& command) {
    return std::vector<std::string>(command.begin() + 1, command.end());
  };

  for (const auto& command : reads) {
    SCOPED_TRACE("writable directory");
    expectRead(command, RunProgram(command[0], argsOf(command), dir.path()));
  }
  EXPECT_EQ(dir.Entries(), entries);  // no journal or shared index left behind
  for (const auto& command : reads) {
    SCOPED_TRACE("full disk");
    // Room for the output, none for the journal's shared index (32 KiB).
    expectRead(command, reform::testing::RunWithFileSizeLimit(command[0], argsOf(command),
                                                              dir.path(), 16 * 1024));
  }
  EXPECT_EQ(dir.Entries(), entries);

  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const auto& command : reads) {
    SCOPED_TRACE("read-only directory");
    expectRead(command, reform::testing::RunUnprivileged(command[0], argsOf(command), dir.path()));
  }
  const ProgramResult load = reform::testing::RunUnprivileged(RMUTIL_PATH, {"load", "h.dat"},
                                                              dir.path(), std::string(229, 'x'));
  EXPECT_EQ(load.exitCode, 1);
  EXPECT_NE(load.err.find("status 46"), std::string::npos) << load.err;
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(dir.Entries(), entries);
  EXPECT_EQ(ReadBytes(dir.Find("h.dat")), file);
}

TEST(ToolsE2eTest, MissingAndDamagedFilesFailWithAMessage) {
  ScratchDir dir;
  WriteBytes(dir / "junk.dat", std::string(8192, 'j'));
  for (const char* file : {"missing.dat", "junk.dat"}) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"stat", file}, {"save", file}, {"check", file}}) {
      const ProgramResult result = Rmutil(dir, args);
      EXPECT_EQ(result.exitCode, 1) << args[0] << " " << file;
      EXPECT_NE(result.err.find(std::string("cannot open ") + file), std::string::npos)
          << result.err;
    }
    EXPECT_EQ(Histtool(dir, {"show", file}).exitCode, 1);
  }
  const ProgramResult nodir = Histtool(dir, {"gen", "--layout", "1", "--records", "1", "no/x.dat"});
  EXPECT_EQ(nodir.exitCode, 1);
  EXPECT_NE(nodir.err.find("cannot create no/x.dat (status 35 (directory error"), std::string::npos)
      << nodir.err;
}

// What a script relies on: a failed write to standard output is an error, verify answers as cmp
// does (1 for a difference, 2 for a file it cannot read), and --limit 0 shows nothing.
TEST(ToolsE2eTest, OutputFailuresAndExitCodesAreAsScriptsExpect) {
  ScratchDir dir;
  MakeHistoryFile(dir / "h.dat", 229, {MakeRecord(229, "A00001", 1)});
  const struct {
    const char* program;
    std::vector<std::string> args;
  } toFullDisk[] = {{HISTTOOL_PATH, {"show", "h.dat"}}, {RMUTIL_PATH, {"stat", "h.dat"}}};
  for (const auto& run : toFullDisk) {
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\" > /dev/full", run.program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const ProgramResult result = RunProgram("/bin/sh", args, dir.path());
    EXPECT_EQ(result.exitCode, 1) << run.args[0];
    EXPECT_NE(result.err.find("writing standard output failed"), std::string::npos) << result.err;
  }
  const ProgramResult missing = Histtool(dir, {"verify", "h.dat", "missing.dat"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("cannot open missing.dat (status 12"), std::string::npos)
      << missing.err;
  const ProgramResult none = Histtool(dir, {"show", "--limit", "0", "h.dat"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(Rmutil(dir, {"stat", "h.dat"})
                .out.find("  layout         1 (history records of 229 "
                          "bytes)\n"),
            std::string::npos);
}

// The tools on server files. Each case runs with the test server's address as RECMGR_SERVER
// (or as --server) and its password file as PGPASSFILE, which the programs it starts inherit.
class ToolsOnServerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RECMGR_TEST_SERVER_OR_SKIP(address);
    server_ = recmgr::ServerAddressText(address);
  }
  void TearDown() override { unsetenv(recmgr::kServerSettingVariable); }
  void SendNewFilesToTheServer() {
    ASSERT_EQ(setenv(recmgr::kServerSettingVariable, server_.c_str(), 1), 0);
  }

  std::string server_;
};

TEST_F(ToolsOnServerE2eTest, CopyToTheServerAndBackKeepsEveryByte) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "2", "--records", "300", "l.dat"}).exitCode, 0);
  const ProgramResult up = Rmutil(dir, {"copy", "--server", server_, "l.dat", "s.dat"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_NE(
      up.out.find("copied 300 records from l.dat to s.dat (server " + server_ + ", tables rm_"),
      std::string::npos)
      << up.out;
  const ProgramResult stat = Rmutil(dir, {"stat", "s.dat"});
  EXPECT_NE(stat.out.find("  store          server " + server_ + ", tables rm_"), std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("  checksums      every record (format 2)"), std::string::npos);
  EXPECT_NE(Rmutil(dir, {"stat", "l.dat"}).out.find("  store          local\n"), std::string::npos);
  EXPECT_NE(Rmutil(dir, {"check", "s.dat"}).out.find("s.dat: consistent, 300 records"),
            std::string::npos);

  SendNewFilesToTheServer();  // --local wins over the setting
  const ProgramResult down = Rmutil(dir, {"copy", "--local", "s.dat", "back.dat"});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  EXPECT_NE(down.out.find("(local)"), std::string::npos) << down.out;
  const ProgramResult original = Rmutil(dir, {"save", "l.dat"});
  const ProgramResult copied = Rmutil(dir, {"save", "back.dat"});
  EXPECT_EQ(original.out.size(), 300u * 231);
  EXPECT_EQ(copied.out, original.out);
  const ProgramResult verify = Histtool(dir, {"verify", "s.dat", "back.dat"});
  EXPECT_NE(verify.out.find("DIFFERENT: NEW has records of 231 bytes"), std::string::npos)
      << verify.out << verify.err;  // both opened and read: a file is not its own upgrade
}

TEST_F(ToolsOnServerE2eTest, CopyRefusesAndLeavesNothing) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "20", "a.dat"}).exitCode, 0);
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "5", "b.dat"}).exitCode, 0);
  const std::vector<std::string> entries = dir.Entries();
  {
    reform::testing::RunningProgram writer(RMUTIL_PATH, {"load", "a.dat"}, dir.path());
    ASSERT_TRUE(writer.WaitUntilItHolds("A.DAT"));
    const ProgramResult inUse = Rmutil(dir, {"copy", "--server", server_, "a.dat", "c.dat"});
    EXPECT_EQ(inUse.exitCode, 1);
    EXPECT_NE(inUse.err.find("a.dat is in use"), std::string::npos) << inUse.err;
    EXPECT_EQ(writer.FinishInput("").exitCode, 0);
  }
  const ProgramResult exists = Rmutil(dir, {"copy", "--server", server_, "a.dat", "b.dat"});
  EXPECT_EQ(exists.exitCode, 1);
  EXPECT_NE(exists.err.find("exists (--replace replaces it)"), std::string::npos) << exists.err;
  ASSERT_EQ(setenv(recmgr::kServerSettingVariable, "host=db password=x", 1), 0);
  const ProgramResult setting = Rmutil(dir, {"copy", "a.dat", "c.dat"});
  EXPECT_EQ(setting.exitCode, 1);
  EXPECT_NE(setting.err.find("password"), std::string::npos) << setting.err;
  unsetenv(recmgr::kServerSettingVariable);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"copy", "a.dat"},
           {"copy", "a.dat", "c.dat", "--server"},
           {"copy", "--local", "--server", server_, "a.dat", "c.dat"},
           {"copy", "--x", "a", "b"}}) {
    EXPECT_EQ(Rmutil(dir, args).exitCode, 2) << args.size();
  }
  EXPECT_EQ(dir.Entries(), entries);

  const ProgramResult replaced =
      Rmutil(dir, {"copy", "--server", server_, "--replace", "a.dat", "b.dat"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_NE(Rmutil(dir, {"check", "b.dat"}).out.find("consistent, 20 records"), std::string::npos);
}

// An upgrade into a server file is verified and undone like a local one: undo drops the new
// file's tables with its link and puts the kept file back.
TEST_F(ToolsOnServerE2eTest, VerifyAndUndoWorkOnAnUpgradeToTheServer) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "50", "UpsHist.dat"}).exitCode, 0);
  const std::string kept = ReadBytes(dir.Find("UpsHist.dat"));
  SendNewFilesToTheServer();
  ASSERT_EQ(RunProgram(REFORM2_PATH, {}, dir.path()).exitCode, 0);
  const std::string link = ReadBytes(dir.Find("UpsHist.dat"));
  ASSERT_EQ(link.rfind("histreform server file 1\n", 0), 0u) << "a link";
  const ProgramResult verify = Histtool(dir, {"verify", "oUpsHist.dat", "UpsHist.dat"});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("OK: 50 records carried"), std::string::npos) << verify.out;

  const ProgramResult undo = Histtool(dir, {"undo"});
  ASSERT_EQ(undo.exitCode, 0) << undo.err;
  EXPECT_EQ(ReadBytes(dir.Find("UpsHist.dat")), kept);
  // The link, put back, names tables that are gone.
  WriteBytes(dir / "old-link.dat", link);
  const ProgramResult gone = Rmutil(dir, {"check", "old-link.dat"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("the server holds no tables rm_"), std::string::npos) << gone.err;
}

// rmutil remove takes a server file's tables with its link (rm would leave them), a link whose
// tables are gone, and a local file with its companions; never a file a program has open.
TEST_F(ToolsOnServerE2eTest, RemoveTakesAServerFilesTablesWithItsLink) {
  ScratchDir dir;
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "20", "l.dat"}).exitCode, 0);
  ASSERT_EQ(Rmutil(dir, {"copy", "--server", server_, "l.dat", "s.dat"}).exitCode, 0);
  const std::string link = ReadBytes(dir.Find("s.dat"));
  {
    // Held open by this process, as another machine would: the server sees its open marker.
    recmgr::MakeResident();
    std::string name = (dir / "S.DAT").string();
    std::string none;
    int16_t dataLen = 229;
    BtrOpen(name, 0, {}, 229, dataLen, none);
    ASSERT_EQ(BtrStatus, 0);
    const ProgramResult inUse = Rmutil(dir, {"remove", "s.dat"});
    EXPECT_EQ(inUse.exitCode, 1);
    EXPECT_NE(inUse.err.find("s.dat is in use"), std::string::npos) << inUse.err;
    BtrClose(name);
    ASSERT_EQ(BtrStatus, 0);
  }
  const ProgramResult removed = Rmutil(dir, {"remove", "s.dat"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_NE(removed.out.find("removed s.dat (server " + server_ + ", tables rm_"),
            std::string::npos)
      << removed.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "S.DAT"));
  // Its tables went with it: a copy of the link now names nothing, and may go too.
  WriteBytes(dir / "again.dat", link);
  EXPECT_NE(Rmutil(dir, {"check", "again.dat"}).err.find("the server holds no tables rm_"),
            std::string::npos);
  EXPECT_EQ(Rmutil(dir, {"remove", "again.dat"}).exitCode, 0);

  ASSERT_EQ(Rmutil(dir, {"remove", "l.dat"}).exitCode, 0);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << "no file, no companion left";
  EXPECT_EQ(Rmutil(dir, {"remove", "l.dat"}).exitCode, 1);
  EXPECT_EQ(Rmutil(dir, {"remove"}).exitCode, 2);
}

// The table sets on the server against the links of a tree: a link removed with rm leaves an
// orphan, which alone may be removed, and only while no program has it open. (The test server
// is shared: other tests' table sets are there too, and are left alone.)
TEST_F(ToolsOnServerE2eTest, ServerTablesNameTheirLinksAndRemoveOnlyOrphans) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  fs::create_directories(dir / "elsewhere");
  ASSERT_EQ(Histtool(dir, {"gen", "--layout", "1", "--records", "5", "l.dat"}).exitCode, 0);
  for (const char* link : {"tree/kept.dat", "tree/sub/gone.dat", "elsewhere/held.dat"}) {
    ASSERT_EQ(Rmutil(dir, {"copy", "--server", server_, "l.dat", link}).exitCode, 0) << link;
  }
  const auto tablesOf = [](const fs::path& link) {
    const std::string text = ReadBytes(link);
    const std::size_t at = text.find("tables ") + 7;
    return text.substr(at, text.find('\n', at) - at);
  };
  const std::string kept = tablesOf(tree / "KEPT.DAT");
  const std::string gone = tablesOf(tree / "sub" / "GONE.DAT");
  const std::string held = tablesOf(dir / "elsewhere" / "HELD.DAT");
  fs::remove(tree / "sub" / "GONE.DAT");  // by hand: its tables stay behind
  // A link whose tables are not on the server.
  std::string stale = ReadBytes(tree / "KEPT.DAT");
  stale.replace(stale.find(kept), kept.size(), "rm_0123456789abcdef");
  WriteBytes(tree / "STALE.DAT", stale);

  const auto serverTables = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"server-tables", "--server", server_});
    return RunProgram(RMUTIL_PATH, args, tree);
  };
  const ProgramResult listed = serverTables({"."});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  for (const std::string& line :
       {"  " + kept + "  ./KEPT.DAT\n", "  " + gone + "  orphan\n", "  " + held + "  orphan\n",
        std::string("links under . whose tables are gone from this server:\n"
                    "  rm_0123456789abcdef  ./STALE.DAT\n"),
        std::string("  rmutil server-tables --remove TABLES .\n")}) {
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << "in\n" << listed.out;
  }
  // stat --json says where a server file lives.
  const ProgramResult stat = RunProgram(RMUTIL_PATH, {"stat", "--json", "KEPT.DAT"}, tree);
  EXPECT_NE(stat.out.find(R"("store":"server )" + server_ + ", tables " + kept +
                          R"(","server_file":true,"record_length":229,"layout":1,)"),
            std::string::npos)
      << stat.out << stat.err;
  const ProgramResult json = serverTables({"--json", "."});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find(R"({"tables":")" + kept + R"(","orphan":false,"links":["./KEPT.DAT"]})"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"({"tables":")" + gone + R"(","orphan":true,"links":[]})"),
            std::string::npos);
  EXPECT_NE(json.out.find(R"("links_without_tables":[{"tables":"rm_0123456789abcdef","link":)"
                          R"("./STALE.DAT"}])"),
            std::string::npos);

  // Held open by this process, as a program on another machine would hold it.
  recmgr::MakeResident();
  std::string name = (dir / "elsewhere" / "HELD.DAT").string();
  std::string none;
  int16_t dataLen = 229;
  BtrOpen(name, 0, {}, 229, dataLen, none);
  ASSERT_EQ(BtrStatus, 0);
  const struct {
    std::string tables;
    std::string why;
  } refused[] = {
      {kept, "is no orphan: the link ./KEPT.DAT names it"},
      {held, "is kept: a program has " + held + " open"},
      {"rm_00000000000000aa", "the server holds no table set rm_00000000000000aa"},
      {"public", "'public' is not the name of a table set"},
  };
  for (const auto& c : refused) {
    const ProgramResult result = serverTables({"--remove", c.tables, "."});
    EXPECT_EQ(result.exitCode, 1) << c.tables;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("; nothing was removed"), std::string::npos) << result.err;
  }
  BtrClose(name);
  ASSERT_EQ(BtrStatus, 0);

  const ProgramResult removed = serverTables({"--remove", gone, "."});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed the orphan tables " + gone + "\n");
  EXPECT_EQ(serverTables({"."}).out.find(gone), std::string::npos) << "gone from the list";
  EXPECT_NE(serverTables({"--remove", gone, "."}).err.find("holds no table set"),
            std::string::npos);

  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"server-tables"},
                                             {"server-tables", "a", "b"},
                                             {"server-tables", "--json", "--remove", gone, "."},
                                             {"server-tables", "--remove"}}) {
    EXPECT_EQ(Rmutil(dir, bad).exitCode, 2) << bad.size();
  }
  fs::remove(tree / "STALE.DAT");
  EXPECT_EQ(Rmutil(dir, {"remove", "tree/kept.dat"}).exitCode, 0);
  EXPECT_EQ(Rmutil(dir, {"remove", "elsewhere/held.dat"}).exitCode, 0);
}

// A file whose owner name is needed for any access is copied with the name read from standard
// input, and the copy asks for the same name.
TEST_F(ToolsOnServerE2eTest, AFileWithAnOwnerIsCopiedWithItsName) {
  ScratchDir dir;
  MakeHistoryFile(dir / "OWNED.DAT", 229,
                  {MakeRecord(229, "A00001", 1), MakeRecord(229, "A00002", 2)});
  std::string name = (dir / "OWNED.DAT").string();
  std::string none;
  int16_t dataLen = 229;
  BtrOpen(name, 0, {}, 229, dataLen, none);
  ASSERT_EQ(BtrStatus, 0);
  std::string owner = "Keeper";
  BtrSetOwner(name, -1, 0, owner);  // needed for any access
  ASSERT_EQ(BtrStatus, 0);
  BtrClose(name);
  ASSERT_EQ(BtrStatus, 0);

  const ProgramResult without = Rmutil(dir, {"copy", "--server", server_, "owned.dat", "c.dat"});
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_NE(without.err.find("needs its owner name (status 51"), std::string::npos) << without.err;
  const ProgramResult wrong =
      Rmutil(dir, {"copy", "--server", server_, "--owner", "owned.dat", "c.dat"}, "Other\n");
  EXPECT_EQ(wrong.exitCode, 1);
  const ProgramResult with =
      Rmutil(dir, {"copy", "--server", server_, "--owner", "owned.dat", "c.dat"}, "Keeper\n");
  ASSERT_EQ(with.exitCode, 0) << with.err;
  EXPECT_EQ(with.out.find("Keeper"), std::string::npos);
  EXPECT_EQ(with.err.find("Keeper"), std::string::npos);
  EXPECT_NE(Rmutil(dir, {"stat", "c.dat"}).err.find("status 51"), std::string::npos);
  const ProgramResult back =
      Rmutil(dir, {"copy", "--local", "--owner", "c.dat", "back.dat"}, "Keeper\n");
  ASSERT_EQ(back.exitCode, 0) << back.err;
  std::string copy = (dir / "BACK.DAT").string();
  std::string noName;
  BtrOpen(copy, 0, {}, 229, dataLen, noName);
  EXPECT_EQ(BtrStatus, 51);
  copy = (dir / "BACK.DAT").string();
  std::string keeper = "Keeper";
  BtrOpen(copy, 0, {}, 229, dataLen, keeper);
  ASSERT_EQ(BtrStatus, 0);
  std::vector<uint8_t> record(229);
  std::string key(255, ' ');
  BtrGet(copy, 0, record, key, "", "LO");
  EXPECT_EQ(BtrStatus, 0);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 6), "A00001");
  BtrClose(copy);
}

TEST_F(ToolsOnServerE2eTest, ServerCheckReportsTheSetupAndExitsByIt) {
  ScratchDir dir;
  // The test server's database keeps the default grants and belongs to a login: problems.
  const ProgramResult found = Rmutil(dir, {"server-check", "--server", server_});
  EXPECT_EQ(found.exitCode, 1) << found.err;
  EXPECT_NE(found.out.find("server " + server_ + "\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("  PROBLEM PUBLIC may connect to database "), std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("  ok      the server offers TLS (ssl = on)"), std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find(" problems: a login may reach files that are not its own\n"),
            std::string::npos)
      << found.out;

  // The server the setting names, when none is given; a setting that does not parse; none.
  SendNewFilesToTheServer();
  // (Other cases make files and roles on the same server meanwhile: only its name is compared.)
  const ProgramResult fromSetting = Rmutil(dir, {"server-check"});
  EXPECT_EQ(fromSetting.exitCode, 1);
  EXPECT_EQ(fromSetting.out.substr(0, fromSetting.out.find('\n')),
            found.out.substr(0, found.out.find('\n')));
  const ProgramResult bad = Rmutil(dir, {"server-check", "--server", "host=h dbname=d hots=x"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("unknown keyword 'hots'"), std::string::npos) << bad.err;
  unsetenv(recmgr::kServerSettingVariable);
  const ProgramResult none = Rmutil(dir, {"server-check"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no server to check"), std::string::npos) << none.err;
  EXPECT_EQ(Rmutil(dir, {"server-check", "extra"}).exitCode, 2);
  EXPECT_EQ(Rmutil(dir, {"server-check", "--server"}).exitCode, 2);
}

}  // namespace
}  // namespace tools
