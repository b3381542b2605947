// Copies of a server file's link: a cp of the link (or of the directory that holds it) names the
// same tables, yet only the link they were made through may drop them. Through a copy, rmutil
// remove refuses, histtool undo removes the copy alone, and a create or a copy over it replaces
// the copy and keeps the tables; the live file checks good after each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "recmgr/server/server_address.h"
#include "recmgr/testing/store_kind.h"
#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

using recmgr::testing::StoreKind;
using recmgr::testing::StoreOf;

constexpr std::size_t kRecords = 40;

std::vector<Record> OldRecords() {
  std::vector<Record> records;
  for (std::size_t i = 0; i < kRecords; ++i) {
    records.push_back(MakeRecord(229, "C" + std::to_string(1000 + i), static_cast<uint32_t>(i)));
  }
  return records;
}

// What is done through a copy, and what it must answer.
struct CopyCase {
  const char* name;
  bool copyTheDirectory;  // cp -a of the whole directory, else cp -a of the link beside it
  // Run in the directory that holds the copy (`copy` is its name there).
  std::function<ProgramResult(const fs::path& dir, const std::string& copy)> act;
  int exitCode;
  const char* saying;  // a piece of what the program says (either stream)
  bool copyStays;      // the copy's link is still there afterwards
};

class LinkCopiesOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    recmgr::testing::UseStore(StoreKind::kServer);
    if (IsSkipped() || HasFatalFailure()) return;
    setting_ = getenv(recmgr::kServerSettingVariable);
    // The live directory: a local layout-1 file upgraded into a server file.
    MakeHistoryFile(live_ / "UpsHist.dat", 229, OldRecords());
    const ProgramResult run = RunProgram(REFORM2_PATH, {}, live_.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(StoreOf(live_.Find("UpsHist.dat").string()), StoreKind::kServer);
    unsetenv(recmgr::kServerSettingVariable);
  }
  void TearDown() override {
    unsetenv(recmgr::kServerSettingVariable);
    recmgr::testing::DropServerFilesUnder(backup_.path());
    recmgr::testing::DropServerFilesUnder(live_.path());
  }

  // The live file opens, checks good and holds every record.
  void ExpectLiveFileIntact() {
    const ProgramResult check = RunProgram(RMUTIL_PATH, {"check", "UpsHist.dat"}, live_.path());
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(StatFile(live_.Find("UpsHist.dat")).records, kRecords);
  }

  static void Copy(const fs::path& from, const fs::path& to) {
    const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string setting_;
  ScratchDir live_;
  ScratchDir backup_;
};

TEST_F(LinkCopiesOnServer, NothingDoneThroughACopyDropsTheLiveTables) {
  const std::vector<CopyCase> cases = {
      {"rmutil remove of a copied directory's link", true,
       [](const fs::path& dir, const std::string& copy) {
         return RunProgram(RMUTIL_PATH, {"remove", copy}, dir);
       },
       1, "status 105", true},
      {"rmutil remove of a copy beside the link", false,
       [](const fs::path& dir, const std::string& copy) {
         return RunProgram(RMUTIL_PATH, {"remove", copy}, dir);
       },
       1, "To remove only this copy of the link: rm ", true},
      {"histtool undo in a copied directory", true,
       [](const fs::path& dir, const std::string&) {
         return RunProgram(HISTTOOL_PATH, {"undo"}, dir);
       },
       0, "a copy of a server file's link", false},
      {"rmutil copy --replace over a copy", false,
       [](const fs::path& dir, const std::string& copy) {
         return RunProgram(RMUTIL_PATH, {"copy", "--local", "--replace", "oupshist.dat", copy},
                           dir);
       },
       0, "copied", false},
      {"a create over a copy", false,
       [this](const fs::path& dir, const std::string& copy) {
         setenv(recmgr::kServerSettingVariable, setting_.c_str(), 1);
         MakeHistoryFile(dir / copy, 231, {});
         unsetenv(recmgr::kServerSettingVariable);
         return ProgramResult{0, 0, "created", ""};
       },
       0, "created", false},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir;
    std::string copy;
    const fs::path link = live_.Find("UpsHist.dat");
    if (c.copyTheDirectory) {
      dir = backup_ / "copied";
      Copy(live_.path(), dir);
      copy = link.filename().string();
    } else {
      dir = live_.path();
      copy = "COPY.DAT";
      Copy(link, dir / copy);
    }
    const std::string copyText = ReadBytes(dir / copy);
    const ProgramResult result = c.act(dir, copy);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.saying), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(fs::exists(dir / copy) && ReadBytes(dir / copy) == copyText, c.copyStays);
    ExpectLiveFileIntact();
    if (c.copyTheDirectory) {
      fs::remove_all(dir);
    } else if (!c.copyStays) {
      // What replaced the copy is a file of its own: removing it is allowed and leaves the
      // live file.
      const ProgramResult removed = RunProgram(RMUTIL_PATH, {"remove", copy}, dir);
      EXPECT_EQ(removed.exitCode, 0) << removed.err;
      ExpectLiveFileIntact();
    } else {
      fs::remove(dir / copy);
    }
  }
}

TEST_F(LinkCopiesOnServer, TheLinkItselfStillDropsItsTablesAfterARename) {
  Copy(live_.Find("UpsHist.dat"), live_ / "COPY.DAT");
  // A rename keeps the link what it is.
  fs::rename(live_.Find("UpsHist.dat"), live_ / "MOVED.DAT");
  const ProgramResult removed = RunProgram(RMUTIL_PATH, {"remove", "MOVED.DAT"}, live_.path());
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  // The copy now names tables that are gone.
  const ProgramResult check = RunProgram(RMUTIL_PATH, {"check", "COPY.DAT"}, live_.path());
  EXPECT_NE(check.exitCode, 0);
  EXPECT_NE(check.out.find("holds no tables") + check.err.find("holds no tables"),
            2 * std::string::npos)
      << check.out << check.err;
}

}  // namespace
}  // namespace reform::testing
