// A site's own files, end to end: descriptions made and taken by rmutil, the counted format
// saved and loaded, and the guide's way in from another system followed by both upgrades.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recmgr/server/server_address.h"
#include "recmgr/testing/test_server.h"
#include "reform/testing/e2e_support.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using reform::testing::MakeHistoryFile;
using reform::testing::MakeRecord;
using reform::testing::ProgramResult;
using reform::testing::ReadBytes;
using reform::testing::Record;
using reform::testing::RunProgram;
using reform::testing::ScratchDir;
using reform::testing::WriteBytes;

// Runs the built rmutil with the scratch directory as its working directory, so tests pass bare
// file names and messages show them that way. The input is what it reads on standard input.
ProgramResult Rmutil(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::string& input = "") {
  return RunProgram(RMUTIL_PATH, args, dir.path(), input);
}

// `rmutil stat` without its first line, which names the file.
std::string StatBody(const ScratchDir& dir, const std::string& file) {
  const ProgramResult stat = Rmutil(dir, {"stat", file});
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  // With no newline in the output find gives npos, which substr would reject by throwing; the min
  // turns it into the size, and the result is then empty.
  return stat.out.substr(std::min(stat.out.find('\n'), stat.out.size()));
}

// Layout-1 history records between them holding every byte value at every place of a record,
// and records made of the counted format's own bytes.
std::vector<Record> EveryByteRecords(std::size_t count) {
  std::vector<Record> records;
  for (std::size_t r = 0; r < count; ++r) {
    Record record(229);
    for (std::size_t i = 0; i < record.size(); ++i) {
      // The cast keeps the value modulo 256: record 2 at place 100 gives 62 + 700 = 762, so 250.
      // As 31 is odd, 256 records in a row give a place each byte value once; a smaller count
      // covers fewer.
      record[i] = static_cast<uint8_t>(r * 31 + i * 7);
    }
    char id[8];
    std::snprintf(id, sizeof id, "S%05zu", r);
    // Copies the six characters without the closing zero. The number is padded to five digits, so
    // sorting by these bytes keeps the order of creation; the T of the records below sorts after
    // this S.
    std::copy_n(id, 6, record.begin());
    records.push_back(record);
  }
  // Five records more than count asks for: 300 gives 305. The zero byte needs the counted
  // constructor, since a "\0" literal would make an empty string and the modulo by its size below
  // would divide by zero.
  for (const std::string& fill :
       std::vector<std::string>{"\r\n", "\x1A", "229,", std::string(1, '\0'), "\xFF"}) {
    Record record(229);
    for (std::size_t i = 6; i < record.size(); ++i) record[i] = fill[i % fill.size()];
    char id[8];
    // Numbers go on from the records already there: after 300 of the first kind these are T00300
    // to T00304.
    std::snprintf(id, sizeof id, "T%05zu", records.size());
    std::copy_n(id, 6, record.begin());
    records.push_back(record);
  }
  return records;
}

// An export as another system writes one: written here byte by byte, not by our save.
std::string ExportOf(const std::vector<Record>& records, bool endMark) {
  // Each record takes 4 + 229 + 2 = 235 bytes. Record bytes may hold CR LF or 0x1A themselves, so
  // a reader has to go by the length and cannot search for the line end.
  std::string out;
  for (const Record& record : records) {
    out += "229,";
    out.append(record.begin(), record.end());
    out += "\r\n";
  }
  if (endMark) out += '\x1A';
  return out;
}

TEST(SiteFilesE2eTest, TheGuidesWayInTakesAForeignExportThroughBothUpgrades) {
  const fs::path guide = fs::path(SOURCE_DIR) / "docs" / "upgrade.md";
  // Shell assignments put ahead of the guide's commands, so that they run the programs built here
  // and use the descriptions of this source tree.
  const std::string preamble = "BIN='" + fs::path(RMUTIL_PATH).parent_path().string() +
                               "'\nDESCRIPTIONS='" + SOURCE_DIR + "/tools/descriptions'\n";
  // The way in, then (only when it succeeded) the upgrade block.
  std::string script = reform::testing::ScriptFromGuide(guide, "bringing a file in",
                                                        "end of bringing a file in", preamble);
  while (!script.empty() && script.back() == '\n') script.pop_back();
  // The loop above took the trailing newlines off, so the && stands right after the way in's last
  // command. At the start of a line of its own it would be a syntax error to the shell.
  script += " &&\n" +
            reform::testing::ScriptFromGuide(guide, "the upgrade block", "end of the block", "");
  // A script with this exit in it is not run: the test stops here and shows the text.
  ASSERT_EQ(script.find("exit 99"), std::string::npos) << script;

  std::vector<Record> records = EveryByteRecords(300);
  const std::string exported = ExportOf(records, true);
  ScratchDir dir;
  WriteBytes(dir / "upshist-export.txt", exported);
  const ProgramResult run = RunProgram("/bin/sh", {"-c", script}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << script << run.out << run.err;
  EXPECT_NE(run.out.find("UpsHist.dat: consistent, 305 records"), std::string::npos) << run.out;

  // Layout 3 now, every record's bytes as exported (their identifiers sort as they were made).
  const std::vector<Record> upgraded =
      reform::testing::ReadHistoryFile(dir.Find("UpsHist.dat"), 241);
  // Has to hold before the loop, which indexes upgraded by the positions of records.
  ASSERT_EQ(upgraded.size(), records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    // Compares the 229 exported bytes with the first 229 of the 241-byte record; the 12 bytes
    // after them are not looked at.
    EXPECT_TRUE(std::equal(records[r].begin(), records[r].end(), upgraded[r].begin())) << r;
  }
  // The way out gives back the export byte for byte, from the layout-1 file the runs kept.
  const ProgramResult saved =
      Rmutil(dir, {"save", "--format", "counted", "--eof-mark", "layout1/oupshist.dat"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  // Compared inside EXPECT_TRUE, so a mismatch does not print both texts: 305 records of 235 bytes
  // and the mark make 71676 bytes each.
  EXPECT_TRUE(saved.out == exported);
  const ProgramResult plain = Rmutil(dir, {"save", "--format", "counted", "layout1/oupshist.dat"});
  // Without --eof-mark the output lacks just the last byte, the 0x1A.
  EXPECT_TRUE(plain.out == exported.substr(0, exported.size() - 1));
}

TEST(SiteFilesE2eTest, CountedSaveAndLoadRoundTripAndADamagedExportLoadsNothing) {
  ScratchDir dir;
  std::vector<Record> records = EveryByteRecords(40);
  MakeHistoryFile(dir / "a.dat", 229, records);
  const ProgramResult described = Rmutil(dir, {"describe", "a.dat"});
  ASSERT_EQ(described.exitCode, 0) << described.err;
  WriteBytes(dir / "a.desc", described.out);
  // Two empty files from the same description: b.dat takes the good export, and c.dat the damaged
  // one, so it must stay empty.
  ASSERT_EQ(Rmutil(dir, {"create", "b.dat", "a.desc"}).exitCode, 0);
  ASSERT_EQ(Rmutil(dir, {"create", "c.dat", "a.desc"}).exitCode, 0);

  const ProgramResult saved = Rmutil(dir, {"save", "--format", "counted", "a.dat"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  // Checked against text put together by ExportOf, so a fault shared by save and load could not
  // hide behind a good round trip.
  EXPECT_TRUE(saved.out == ExportOf(records, false));
  const ProgramResult loaded = Rmutil(dir, {"load", "--format", "counted", "b.dat"}, saved.out);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_EQ(Rmutil(dir, {"save", "b.dat"}).out, Rmutil(dir, {"save", "a.dat"}).out);
  EXPECT_EQ(StatBody(dir, "b.dat"), StatBody(dir, "a.dat"));

  // The 41st record cut short: the 40 before it are not loaded either.
  std::string damaged = saved.out;
  // Takes off the CR LF and 8 record bytes. Of 45 * 235 = 10575 bytes 10565 remain; the last
  // record starts at 44 * 235 = 10340, its bytes at 10344, so 10565 - 10344 = 221 of 229 are left.
  damaged.resize(damaged.size() - 10);
  const ProgramResult refused = Rmutil(dir, {"load", "--format", "counted", "c.dat"}, damaged);
  EXPECT_EQ(refused.exitCode, 1);
  const std::size_t recordSize = 4 + 229 + 2;
  // The offset reported is where the input ends, not where the damaged record starts.
  EXPECT_NE(refused.err.find("rmutil: the export is damaged at record 45, byte offset " +
                             std::to_string(damaged.size()) +
                             ": the input ends inside the record: 221 of its 229 bytes are there"
                             "; nothing was loaded, c.dat is as it was"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(damaged.size(), 45 * recordSize - 10);
  // A raw save of a file without records is empty, so the 44 whole records ahead of the cut one
  // were not kept.
  EXPECT_EQ(Rmutil(dir, {"save", "c.dat"}).out, "");
  // A file of another record length: its first record's length is refused.
  MakeHistoryFile(dir / "wide.dat", 231, {});
  // The export itself is whole here. It is refused at its very first length, at offset 0, because
  // the file holds 231-byte records.
  const ProgramResult wrong = Rmutil(dir, {"load", "--format", "counted", "wide.dat"}, saved.out);
  EXPECT_NE(wrong.err.find("record 1, byte offset 0: a length of 229 where the file's records are "
                           "231 bytes"),
            std::string::npos)
      << wrong.err;

  // In turn: an end mark with the default raw format, an unknown format, an end mark for load, a
  // create without DESCRIPTION and a describe without FILE. These are faults of the command line,
  // so the exit code is 2 and not 1.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"save", "--eof-mark", "a.dat"},
                                             {"save", "--format", "csv", "a.dat"},
                                             {"load", "--eof-mark", "--format", "counted", "a.dat"},
                                             {"create", "only.dat"},
                                             {"describe"}}) {
    EXPECT_EQ(Rmutil(dir, args).exitCode, 2) << args[0] << " " << args[1];
  }
}

// A description using every kind of line, and the collating sequence it names, in `dir`.
void WriteRichDescription(const ScratchDir& dir) {
  // The file starts with 9 bytes, the name UPPER filled up with zeros, and the 256 weights follow:
  // 265 bytes in all. The replace keeps the length at 9.
  std::string weights(9, '\0');
  weights.replace(0, 5, "UPPER");
  for (int b = 0; b < 256; ++b) {
    // A lower-case letter gets the weight of its capital, 97 becoming 65 for a; other bytes weigh
    // as themselves.
    weights.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
  }
  WriteBytes(dir / "upper.alt", weights);
  // Key 1 spans two segments and is the one that uses the collating sequence. The last line names
  // upper.alt without a directory, which works because both files are in the directory rmutil runs
  // in.
  WriteBytes(dir / "rich.desc",
             "# every kind of line\n"
             "record-length 120\npage-size 4096\nfile-flags 0x0003\npreallocation 12\n"
             "key 0 unique\n  segment position 1 length 8 type integer descending\n"
             "key 1 duplicates modifiable null-key\n"
             "  segment position 9 length 20 alternate-collating null-value 0x20\n"
             "  segment position 29 length 4 type unsigned-binary null-value 0x20\n"
             "key 2 duplicates supplemental\n  segment position 40 length 10 case-insensitive\n"
             "collating-sequence file upper.alt\n");
}

// Records of 120 bytes with unique integers in their first 8 bytes, every byte value after them.
std::string RichExport(int count, int first = 0) {
  // Each record takes 4 + 120 + 2 = 126 bytes. The count starts at first, so a second export can
  // be given integers that an earlier one did not use.
  std::string out;
  for (int r = first; r < first + count; ++r) {
    std::string record(120, '\0');
    for (std::size_t i = 8; i < record.size(); ++i) {
      record[i] = static_cast<char>(r * 13 + static_cast<int>(i));
    }
    // Record 0 gets -7 and record 1 gets 993, so the signed integer key meets a negative value
    // too. The bytes are copied in the machine's own order.
    const int64_t key = r * 1000 - 7;
    std::memcpy(record.data(), &key, sizeof key);
    out += "120," + record + "\r\n";
  }
  return out;
}

TEST(SiteFilesE2eTest, DescriptionsMakeTheSameFileAndAFaultyOneMakesNone) {
  ScratchDir dir;
  WriteRichDescription(dir);
  const ProgramResult created = Rmutil(dir, {"create", "r.dat", "rich.desc"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out,
            "created r.dat from rich.desc: records of 120 bytes, 3 keys (1 "
            "supplemental)\n");
  const ProgramResult described = Rmutil(dir, {"describe", "r.dat"});
  ASSERT_EQ(described.exitCode, 0) << described.err;
  EXPECT_NE(described.out.find("key 2 duplicates supplemental\n"), std::string::npos)
      << described.out;
  // The description taken from r.dat goes in on standard input, which the "-" asks for.
  const ProgramResult again = Rmutil(dir, {"create", "s.dat", "-"}, described.out);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(StatBody(dir, "s.dat"), StatBody(dir, "r.dat"));
  // Both texts are compared from their record-length line on. The offset found in the first one is
  // used for the second too, so what stands ahead of that line must be equally long in both; the
  // two file names are.
  EXPECT_EQ(Rmutil(dir, {"describe", "s.dat"}).out.substr(described.out.find("record-length")),
            described.out.substr(described.out.find("record-length")));

  // Taken after the good files are made, so that the two refused creates below can be shown to
  // leave no file behind.
  const std::vector<std::string> before = dir.Entries();
  WriteBytes(dir / "bad.desc",
             "record-length 100\npage-size 1024\nkey 0\n"
             "  segment position 99 length 4\n");
  const ProgramResult bad = Rmutil(dir, {"create", "t.dat", "bad.desc"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err,
            "rmutil: bad.desc: line 4: the segment (position 99, length 4) ends past the "
            "record's 100 bytes; nothing was created\n");
  // Differs from r.dat in case alone and is still refused as existing: the search for an existing
  // file ignores case.
  const ProgramResult existing = Rmutil(dir, {"create", "R.DAT", "rich.desc"});
  EXPECT_EQ(existing.exitCode, 1);
  EXPECT_NE(existing.err.find("R.DAT already exists; nothing was created"), std::string::npos);
  std::vector<std::string> after = dir.Entries();
  // The test wrote bad.desc itself after the first listing, so it is taken out before the two are
  // compared.
  std::erase(after, "bad.desc");
  EXPECT_EQ(after, before);
}

TEST(SiteFilesE2eTest, ALoadOnATerminalShowsItsProgress) {
  ScratchDir dir;
  // 200 and the five extra records make the 205 expected below.
  const std::vector<Record> records = EveryByteRecords(200);
  MakeHistoryFile(dir / "a.dat", 229, {});
  const ProgramResult shown =
      reform::testing::RunOnTerminal(RMUTIL_PATH, {"load", "--format", "counted", "a.dat"},
                                     dir.path(), false, ExportOf(records, true));
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  // The first number is what this load added and the second what the file holds; they agree
  // because a.dat started empty.
  EXPECT_NE(shown.err.find("rmutil: loaded 205 records into a.dat, which now holds 205 in "),
            std::string::npos)
      << shown.err;
}

// With the server setting, create makes a server file; it is described, loaded and saved as a
// local one is, and removed with its tables.
TEST(SiteFilesOnServerE2eTest, AServerFileIsMadeDescribedLoadedAndSaved) {
  // Gives the test its address, or skips it when there is no test server to use.
  RECMGR_TEST_SERVER_OR_SKIP(address);
  const std::string server = recmgr::ServerAddressText(address);
  ScratchDir dir;
  WriteRichDescription(dir);
  ASSERT_EQ(Rmutil(dir, {"create", "local.dat", "rich.desc"}).exitCode, 0);
  // The started program inherits this process's environment, which is how the setting reaches
  // create. It is taken back right after, ahead of the ASSERT, which would leave the function
  // early and let the setting reach later tests.
  ASSERT_EQ(setenv(recmgr::kServerSettingVariable, server.c_str(), 1), 0);
  const ProgramResult created = Rmutil(dir, {"create", "s.dat", "rich.desc"});
  unsetenv(recmgr::kServerSettingVariable);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  // The setting is gone by now, so this and the commands below have to find the server through the
  // file itself.
  EXPECT_NE(Rmutil(dir, {"stat", "s.dat"}).out.find("  store          server " + server),
            std::string::npos);
  const ProgramResult described = Rmutil(dir, {"describe", "s.dat"});
  const std::string local = Rmutil(dir, {"describe", "local.dat"}).out;
  // Each text is cut at its own offset, since s.dat and local.dat are names of different lengths.
  EXPECT_EQ(described.out.substr(described.out.find("record-length")),
            local.substr(local.find("record-length")));

  // The mark is added by hand, so that the save with --eof-mark below can be compared with the
  // whole text.
  const std::string exported = RichExport(50) + "\x1A";
  const ProgramResult loaded = Rmutil(dir, {"load", "--format", "counted", "s.dat"}, exported);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_NE(Rmutil(dir, {"check", "s.dat"}).out.find("s.dat: consistent, 50 records"),
            std::string::npos);
  const ProgramResult saved = Rmutil(dir, {"save", "--format", "counted", "--eof-mark", "s.dat"});
  EXPECT_TRUE(saved.out == exported);
  // A damaged export loads nothing into a server file either.
  const ProgramResult refused =
      Rmutil(dir, {"load", "--format", "counted", "s.dat"}, RichExport(3, 100) + "120,x");
  // Three whole records take 378 bytes, and "120,x" ends the input at 383. Their integers start at
  // 99993, above the 48993 the first load ended with, so duplicate keys cannot be what refuses
  // them.
  EXPECT_NE(refused.err.find("record 4, byte offset 383: the input ends inside the record"),
            std::string::npos)
      << refused.err;
  // Still 50 records: the three whole ones ahead of the damaged one were not kept.
  EXPECT_NE(Rmutil(dir, {"check", "s.dat"}).out.find("s.dat: consistent, 50 records"),
            std::string::npos);
  // Comes last because the tables are on the server, where clearing the scratch directory would
  // not reach them.
  EXPECT_EQ(Rmutil(dir, {"remove", "s.dat"}).exitCode, 0);
}

}  // namespace
}  // namespace tools
