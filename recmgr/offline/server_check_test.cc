// The offline check of a server file: damage made in its tables behind the record manager's
// back is found and named, and a link that leads nowhere says why in one line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "recmgr/check.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

// Puts a history file of three records on the test server and keeps a separate connection, `db_`,
// through which a test can alter the tables without the record manager.
class ServerCheckOnServerTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    RECMGR_TEST_SERVER_OR_SKIP(address);
    address_ = address;
    // The setting is there only while the file is created, which places it on the server. It is
    // removed at once because it would last for the whole process; later steps find the server
    // through the link.
    ASSERT_EQ(setenv(kServerSettingVariable, ServerAddressText(address).c_str(), 1), 0);
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
    unsetenv(kServerSettingVariable);
    ASSERT_TRUE(ReadLinkFile(Path("h.dat"), link_).ok());
    ASSERT_TRUE(db_.Connect(address).ok()) << db_.lastError();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so there may be no connection and nothing to
    // drop.
    if (db_.connected()) static_cast<void>(db_.Run(server_catalog::DropFile(link_.tableSet)));
    EngineFixture::TearDown();
  }

  // Changes the file's tables as damage would: `sql` with RECORDS and the schema's name in it.
  void Damage(std::string sql) {
    // Each search starts again from the front, so the schema's own name must not contain "SCHEMA",
    // or the loop would not end.
    for (std::size_t at; (at = sql.find("SCHEMA")) != std::string::npos;) {
      sql.replace(at, 6, server_catalog::Schema(link_.tableSet));
    }
    ASSERT_TRUE(db_.RunScript(sql).ok()) << sql << ": " << db_.lastError();
  }

  void WriteLink(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before it is read. Binary mode keeps line ends as given.
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  ServerAddress address_;
  LinkFile link_;
  PgConnection db_;
};

TEST_F(ServerCheckOnServerTest, AGoodFilePassesAndEachDamageIsNamed) {
  // The undamaged file has to pass first; otherwise a check that fails on everything would satisfy
  // the cases below.
  const CheckReport good = CheckFile(Path("h.dat"));
  EXPECT_TRUE(good.ok) << good.detail;
  EXPECT_EQ(good.records, 3u);
  EXPECT_TRUE(good.checksums);
  EXPECT_EQ(FileFormatVersion(Path("h.dat")), 2);

  struct Case {
    const char* what;
    const char* sql;
    const char* named;  // in the detail or the named problems
  };
  // Each on a fresh copy of the same three records.
  const Case cases[] = {
      {"a record's bytes",
       "UPDATE SCHEMA.records SET data = overlay(data placing '\\x01'::bytea from 100) "
       "WHERE id = 2",
       "record 2: checksum does not match its bytes"},
      {"a key column", "UPDATE SCHEMA.records SET k1 = 'zz'::bytea WHERE id = 3",
       "record 3: key 1 disagrees with its bytes"},
      {"an index dropped", "DROP INDEX SCHEMA.key2", "the index of key 2 is missing"},
      {"an index of the wrong kind",
       "DROP INDEX SCHEMA.key0; CREATE INDEX key0 ON SCHEMA.records(k1)",
       "the index of key 0 is not the key's"},
      {"the keys table", "DELETE FROM SCHEMA.keys WHERE keyno = 4", "the keys table names 4"},
      {"a table gone", "DROP TABLE SCHEMA.meta", "lack their meta table"},
  };
  // The cases stop at different depths: the missing table in ServerRows::Open, the missing keys
  // row in ReadLayout, and the records and indexes in CheckServerFile.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old tables go first, while `link_` still names them; it is read anew below for the new
    // file's tables.
    ASSERT_TRUE(db_.Run(server_catalog::DropFile(link_.tableSet)).ok());
    ASSERT_EQ(setenv(kServerSettingVariable, ServerAddressText(address_).c_str(), 1), 0);
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
    unsetenv(kServerSettingVariable);
    ASSERT_TRUE(ReadLinkFile(Path("h.dat"), link_).ok());
    Damage(c.sql);
    const CheckReport report = CheckFile(Path("h.dat"));
    EXPECT_FALSE(report.ok);
    // Bad records are named in `problems` and other failures in `detail`, so both are joined and
    // searched as one text.
    std::string said = report.detail;
    for (const std::string& problem : report.problems) said += "\n" + problem;
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
  }
}

TEST_F(ServerCheckOnServerTest, ALinkThatLeadsNowhereSaysWhy) {
  // Both links are copies of the working one with a single part changed, so the failure can come
  // only from that part.
  LinkFile missing = link_;
  missing.tableSet = "rm_0000000000000000";
  LinkFile unreachable = link_;
  unreachable.server.port = "1";
  WriteLink("missing.dat", LinkFileText(missing));
  WriteLink("unreachable.dat", LinkFileText(unreachable));
  // The right first line marks it as a link, so it is reported as a damaged link and not taken for
  // a local file.
  WriteLink("garbled.dat", std::string(kLinkFileFirstLine) + "\nserver host=x\n");
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"missing.dat", "the server holds no tables rm_0000000000000000"},
      {"unreachable.dat", "cannot reach the server host="},
      {"garbled.dat", "the link file does not read as one"},
  };
  for (const auto& c : cases) {
    const CheckReport report = CheckFile(Path(c.file));
    EXPECT_FALSE(report.ok) << c.file;
    EXPECT_NE(report.detail.find(c.why), std::string::npos) << c.file << ": " << report.detail;
    EXPECT_EQ(report.detail.find('\n'), std::string::npos) << report.detail;
  }
  // The description is made from the link alone, so it works even though the tables are not there.
  EXPECT_EQ(FileStoreText(Path("missing.dat")),
            "server " + ServerAddressText(address_) + ", tables rm_0000000000000000");
}

}  // namespace
}  // namespace recmgr::testing
