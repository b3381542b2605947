// Copying a file between stores: what a program sees through BTRV is the same in the copy, a
// copy that cannot be made leaves nothing, and an existing file is replaced only when asked and
// when no one has it open.
#include "recmgr/copy_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recmgr/check.h"
#include "recmgr/server/server_address.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOwner = "Keeper";

class CopyFileTest : public EngineFixture {
 protected:
  int16_t OpenWith(const std::string& name, Block& pos, const std::string& owner) {
    Bytes data(owner.begin(), owner.end());
    data.push_back(0);
    auto length = static_cast<int16_t>(data.size());
    std::string key = Path(name) + " ";
    return Call(rmcall::kOpOpen, pos, data, length, key, 0);
  }

  // A file with everything that must travel: a supplemental key with a collating sequence
  // whose serial is not its key number (the one before it was dropped), an extension name, an
  // owner name needed for any access, and deleted records, the last one among them, so that
  // positions have gaps and the high-water mark lies past the last record.
  void MakeRichFile(const std::string& name) {
    ASSERT_EQ(Create(name, HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(Open(name, pos), 0);
    const char* text1[] = {"pear", "apple", "fig", "apple", "kiwi", "plum"};
    for (int i = 0; i < 6; ++i) {
      const std::string id = "A0000" + std::to_string(i + 1);
      ASSERT_EQ(Insert(pos, HistRecord(id, text1[i], "z" + std::to_string(9 - i))), 0);
    }
    ASSERT_EQ(AddIndex(pos, KeyEntry(7, 30, 0x0003)), 0);  // key 5, serial 5: Text1
    Bytes collated = KeyEntry(37, 30, 0x0023);             // key 6, serial 6: Text2, collated
    DefinitionBuilder::AppendAltSeq(collated, 'Q');
    ASSERT_EQ(AddIndex(pos, collated), 0);
    ASSERT_EQ(DropIndex(pos, 5), 0);  // Text2's key becomes key 5, keeping serial 6
    for (const std::string id : {"A00002", "A00006"}) {
      ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(id)).status, 0);
      Bytes none(4, 0);
      int16_t length = 0;
      std::string key(255, ' ');
      ASSERT_EQ(Call(rmcall::kOpDelete, pos, none, length, key, 0), 0);
    }
    std::string extension = "SIDE.EXT ";
    Bytes none(4, 0);
    int16_t length = 0;
    ASSERT_EQ(Call(rmcall::kOpExtend, pos, none, length, extension, 0), 0);
    std::string owner = kOwner + '\0';
    Bytes data(768, ' ');
    std::copy(owner.begin(), owner.end(), data.begin());
    length = static_cast<int16_t>(owner.size());
    ASSERT_EQ(Call(rmcall::kOpSetOwner, pos, data, length, owner, 0), 0);
    ASSERT_EQ(Close(pos), 0);
  }

  // What a program sees of the file: opens with and without the owner name, the statistics
  // (definition, counts, extension), every key's order with each record's position, and the
  // position a new record gets. Leaves the file with that record in it.
  std::string Behaviour(const std::string& name) {
    std::ostringstream seen;
    Block pos{};
    seen << "open without owner " << Open(name, pos) << "; with " << OpenWith(name, pos, kOwner);
    const Got stat = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 1024);
    seen << "; stat " << stat.status << std::hex;
    for (int i = 0; i < stat.dataLen; ++i) seen << " " << int{stat.data[i]};
    seen << std::dec << " key " << stat.key.c_str();
    for (int16_t key = 0; key < 6; ++key) {
      seen << "\nkey " << key << ":";
      for (Got got = Get(rmcall::kOpGetFirst, pos, key); got.status == 0;
           got = Get(rmcall::kOpGetNext, pos, key)) {
        const Got position = Get(rmcall::kOpGetPosition, pos, key);
        seen << " " << IdOf(got.data) << "@"
             << (position.data[0] | position.data[1] << 8 | position.data[2] << 16);
      }
    }
    seen << "\ninsert " << Insert(pos, HistRecord("A00007", "lime", "z0"));
    const Got position = Get(rmcall::kOpGetPosition, pos, 0);
    seen << " at " << static_cast<int>(position.data[0]);
    EXPECT_EQ(Close(pos), 0);
    return seen.str();
  }

  CopyReport Copy(const std::string& from, const std::string& to, CopyOptions options = {}) {
    return CopyFile(Path(from), Path(to), options);
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The copy's route: local to local, or local to a server file, to another, and back.
class CopyRouteTest : public CopyFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyRouteTest, TheCopyBehavesAsTheSourceThroughBtrv) {
  std::optional<ServerAddress> server;
  if (GetParam()) {
    RECMGR_TEST_SERVER_OR_SKIP(address);
    server = address;
  }
  MakeRichFile("src.dat");
  CopyOptions toMiddle;
  toMiddle.local = true;
  if (server) toMiddle.server = ServerAddressText(*server);
  const CopyReport middle = Copy("src.dat", "mid.dat", toMiddle);
  ASSERT_TRUE(middle.ok) << middle.detail;
  EXPECT_EQ(middle.records, 4u);
  EXPECT_EQ(middle.store.starts_with("server host="), server.has_value()) << middle.store;
  EXPECT_EQ(FileStoreText(Path("MID.DAT")), middle.store);
  std::string from = "mid.dat";
  if (server) {  // and from one server file to another
    const CopyReport across = Copy("mid.dat", "mid2.dat", toMiddle);
    ASSERT_TRUE(across.ok) << across.detail;
    EXPECT_NE(across.store, middle.store);
    from = "mid2.dat";
  }
  CopyOptions back;
  back.local = true;
  const CopyReport last = Copy(from, "dst.dat", back);
  ASSERT_TRUE(last.ok) << last.detail;
  EXPECT_EQ(last.store, "local");

  const CheckReport check = CheckFile(Path("DST.DAT"));
  EXPECT_TRUE(check.ok) << check.detail;
  const std::string source = Behaviour("src.dat");
  EXPECT_NE(source.find("open without owner 51; with 0"), std::string::npos) << source;
  EXPECT_NE(source.find("SIDE.EXT"), std::string::npos) << source;
  EXPECT_NE(source.find("insert 0 at 7"), std::string::npos) << source;  // no position reused
  EXPECT_EQ(Behaviour("mid.dat"), source);
  if (server) {
    EXPECT_EQ(Behaviour("mid2.dat"), source);
  }
  EXPECT_EQ(Behaviour("dst.dat"), source);

  // Removing a file takes a server file's tables with its link.
  const std::string link = Path("MID.DAT");
  const std::string kept = Path("kept-link");
  fs::copy_file(link, kept);
  std::string why;
  ASSERT_EQ(RemoveFile(link, why), kStatusOk) << why;
  EXPECT_FALSE(fs::exists(link));
  if (server) {
    const CheckReport gone = CheckFile(kept);
    EXPECT_NE(gone.detail.find("holds no tables"), std::string::npos) << gone.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, CopyRouteTest, ::testing::Values(false, true),
                         [](const auto& route) { return route.param ? "server" : "local"; });

TEST_F(CopyFileTest, RefusalsLeaveEverythingAsItWas) {
  CreateHistoryFile("src.dat", {"A00001", "A00002"});
  CreateHistoryFile("DST.DAT", {"B00001"});
  const std::vector<std::string> before = Entries();
  CopyOptions local;
  local.local = true;
  struct Case {
    const char* what;
    std::string from, to;
    CopyOptions options;
    const char* why;
  };
  CopyOptions badServer;
  badServer.server = "host=db password=secret";
  const Case cases[] = {
      {"DST exists", "src.dat", "dst.dat", local, "exists (--replace replaces it)"},
      {"same file", "src.dat", "SRC.DAT", local, "the same file"},
      {"no SRC", "none.dat", "new.dat", local, "does not exist"},
      {"bad --server", "src.dat", "new.dat", badServer, "password"},
  };
  for (const Case& c : cases) {
    const CopyReport report = Copy(c.from, c.to, c.options);
    EXPECT_FALSE(report.ok) << c.what;
    EXPECT_NE(report.detail.find(c.why), std::string::npos) << c.what << ": " << report.detail;
  }
  // A setting no link could be opened from.
  ASSERT_EQ(setenv(kServerSettingVariable, "port=5432", 1), 0);
  const CopyReport setting = Copy("src.dat", "new.dat");
  unsetenv(kServerSettingVariable);
  EXPECT_FALSE(setting.ok);
  EXPECT_NE(setting.detail.find("host"), std::string::npos) << setting.detail;
  // Replacing a file that someone has open.
  Block open{};
  ASSERT_EQ(Open("dst.dat", open), 0);
  CopyOptions replace = local;
  replace.replace = true;
  const CopyReport inUse = Copy("src.dat", "dst.dat", replace);
  EXPECT_FALSE(inUse.ok);
  EXPECT_NE(inUse.detail.find("in use"), std::string::npos) << inUse.detail;
  ASSERT_EQ(Close(open), 0);
  EXPECT_EQ(Entries(), before);

  // Once no one has it open, --replace replaces it.
  const CopyReport replaced = Copy("src.dat", "dst.dat", replace);
  ASSERT_TRUE(replaced.ok) << replaced.detail;
  ASSERT_EQ(Open("dst.dat", open), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, open, 0),
            (std::vector<std::string>{"A00001", "A00002"}));
  ASSERT_EQ(Close(open), 0);
}

TEST_F(CopyFileTest, ADamagedSourceIsNotCopiedAndNothingIsLeft) {
  CreateHistoryFile("src.dat", {"A00001", "A00002", "A00003"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("src.dat").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE records SET data = substr(data, 1, 99) || x'01' || "
                         "substr(data, 101) WHERE id = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::vector<std::string> before = Entries();
  CopyOptions local;
  local.local = true;
  const CopyReport report = Copy("src.dat", "dst.dat", local);
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.detail.find("record 2 of the source is damaged"), std::string::npos)
      << report.detail;
  EXPECT_EQ(Entries(), before);  // no DST, no temporary file
}

// A copy killed part way leaves its hidden new file; the next copy to that name removes it once
// its process is gone. One another machine may be building in a shared directory stays.
TEST_F(CopyFileTest, AKilledCopysHiddenFileIsRemovedByTheNextCopy) {
  CreateHistoryFile("src.dat", {"A00001", "A00002"});
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  std::string machine;
  for (const char c : std::string(host.data())) machine.push_back(std::isalnum(c) ? c : '-');
  const std::string left = ".DST.DAT.new-" + machine + "-" + std::to_string(gone);
  const std::string others = ".DST.DAT.new-elsewhere-" + std::to_string(gone);
  for (const std::string& name : {left, left + "-journal", others}) {
    std::ofstream(Path(name)) << std::string(8192, 'x');
  }
  CopyOptions local;
  local.local = true;
  const CopyReport report = Copy("src.dat", "dst.dat", local);
  ASSERT_TRUE(report.ok) << report.detail;
  EXPECT_FALSE(fs::exists(Path(left)));
  EXPECT_FALSE(fs::exists(Path(left + "-journal")));
  EXPECT_TRUE(fs::exists(Path(others)));
}

}  // namespace
}  // namespace recmgr::testing
