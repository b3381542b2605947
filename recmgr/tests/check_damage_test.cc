// The offline check finds each kind of damage on either store, made behind the record
// manager's back with the store's own SQL, and names it.
#include <gtest/gtest.h>

#include <string>

#include "recmgr/check.h"
#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

class CheckDamageTest : public StoreFixture {};

TEST_P(CheckDamageTest, EachDamageIsFoundAndNamed) {
  struct Damage {
    const char* what;
    const char* local;
    const char* server;                   // nullptr: the local SQL runs on the server too
    const char* named;                    // in the detail or the named problems
    const char* namedOnServer = nullptr;  // where the server's words differ
  };
  const Damage damages[] = {
      {"record length", "UPDATE {records} SET data = substr(data, 1, 100) WHERE id = 2",
       "UPDATE {records} SET data = substring(data from 1 for 100) WHERE id = 2",
       "record 2: has 100 bytes, the definition says 241"},
      {"checksum", "UPDATE {records} SET crc = crc + 1 WHERE id = 2", nullptr,
       "record 2: checksum does not match its bytes"},
      {"key column", "UPDATE {records} SET k1 = x'7a7a' WHERE id = 3",
       "UPDATE {records} SET k1 = '\\x7a7a'::bytea WHERE id = 3",
       "record 3: key 1 disagrees with its bytes"},
      {"next serial", "UPDATE {meta} SET value = CAST('x' AS BLOB) WHERE name = 'next_serial'",
       "UPDATE {meta} SET value = 'x'::bytea WHERE name = 'next_serial'",
       "the next key serial is missing or damaged"},
      {"next serial below a key's",
       "UPDATE {meta} SET value = CAST('2' AS BLOB) WHERE name = 'next_serial'",
       "UPDATE {meta} SET value = '2'::bytea WHERE name = 'next_serial'",
       "a key's serial is not below the next key serial"},
      {"high-water mark",
       "INSERT OR REPLACE INTO {meta}(name, value) VALUES ('high_water', CAST('-3' AS BLOB))",
       "INSERT INTO {meta}(name, value) VALUES ('high_water', '-3'::bytea)"
       " ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
       "the high-water mark is damaged"},
      {"owner hash without mode", "INSERT INTO {meta}(name, value) VALUES ('owner', x'0011')",
       "INSERT INTO {meta}(name, value) VALUES ('owner', '\\x0011'::bytea)",
       "the owner name's hash and mode do not go together"},
      {"index dropped", "DROP INDEX key2", "DROP INDEX {schema}.key2",
       "the index of key 2 is missing"},
      // An index that lacks an entry: SQLite's own check finds it on a local file; a server's
      // index of another kind is the key's no longer.
      {"index count",
       "DROP INDEX key0; CREATE UNIQUE INDEX key0 ON records(k0) WHERE id <> 2;"
       " PRAGMA writable_schema = ON;"
       " UPDATE sqlite_schema SET sql = 'CREATE UNIQUE INDEX key0 ON records(k0)'"
       " WHERE name = 'key0'",
       "DROP INDEX {schema}.key0; CREATE INDEX key0 ON {records}(k1)",
       "row 2 missing from index key0", "the index of key 0 is not the key's"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
    ASSERT_TRUE(CheckFile(Path("h.dat")).ok);
    ASSERT_TRUE(ExecuteOnFile(
        Path("h.dat"), OnServer() && damage.server != nullptr ? damage.server : damage.local));
    const CheckReport report = CheckFile(Path("h.dat"));
    EXPECT_FALSE(report.ok);
    std::string said = report.detail;
    for (const std::string& problem : report.problems) said += "\n" + problem;
    const char* named =
        OnServer() && damage.namedOnServer != nullptr ? damage.namedOnServer : damage.named;
    EXPECT_NE(said.find(named), std::string::npos) << said;
  }
}

INSTANTIATE_ON_BOTH_STORES(CheckDamageTest);

}  // namespace
}  // namespace recmgr::testing
