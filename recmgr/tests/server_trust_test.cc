// The trust model of server files on the throwaway server: a database per trust domain, owned
// by a group role; its members share its files, and a login that is no member can neither reach
// them nor block them. Each case makes roles and databases of its own (named with a random
// suffix, dropped at the end) through the server's superuser.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "recmgr/check.h"
#include "recmgr/copy_file.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_access.h"
#include "recmgr/server/server_store.h"
#include "recmgr/server_setup.h"
#include "recmgr/store/stores.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/test_server.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

using testing::Block;

class TrustOnServer : public testing::EngineFixture {
 protected:
  void SetUp() override {
    saved_ = Saved(kServerSettingVariable);
    savedUser_ = Saved("PGUSER");
    EngineFixture::SetUp();
    RECMGR_TEST_SERVER_OR_SKIP(address);
    const std::optional<ServerAddress> admin = testing::TestServerAdminAddress();
    ASSERT_TRUE(admin) << "the test server's state has no admin setting";
    admin_ = *admin;
    suffix_ = NewTableSetName()->substr(3, 10);
    files_ = "files_" + suffix_;
    alice_ = "alice_" + suffix_;
    bob_ = "bob_" + suffix_;
    mallory_ = "mallory_" + suffix_;
    trust_ = "trust_" + suffix_;
    open_ = "open_" + suffix_;
    // As the docs set a trust domain up; and a database left with the default grants, owned by
    // one login.
    for (const std::string& sql : {
             "CREATE ROLE " + files_ + " NOLOGIN",
             "CREATE ROLE " + alice_ + " LOGIN IN ROLE " + files_,
             "CREATE ROLE " + bob_ + " LOGIN IN ROLE " + files_,
             "CREATE ROLE " + mallory_ + " LOGIN",
             "CREATE DATABASE " + trust_ + " OWNER " + files_,
             "REVOKE ALL ON DATABASE " + trust_ + " FROM PUBLIC",
             "CREATE DATABASE " + open_ + " OWNER " + alice_,
         }) {
      Admin("postgres", sql);
    }
  }

  static std::optional<std::string> Saved(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void Restore(const char* variable, const std::optional<std::string>& value) {
    if (value) {
      setenv(variable, value->c_str(), 1);
    } else {
      unsetenv(variable);
    }
  }

  void TearDown() override {
    EngineFixture::TearDown();  // every session closed first
    unsetenv(kAllowedServersVariable);
    Restore(kServerSettingVariable, saved_);
    Restore("PGUSER", savedUser_);
    if (suffix_.empty()) return;
    for (const std::string& sql : {
             "DROP DATABASE IF EXISTS " + trust_ + " WITH (FORCE)",
             "DROP DATABASE IF EXISTS " + open_ + " WITH (FORCE)",
             "DROP ROLE IF EXISTS " + alice_,
             "DROP ROLE IF EXISTS " + bob_,
             "DROP ROLE IF EXISTS " + mallory_,
             "DROP ROLE IF EXISTS " + files_,
         }) {
      Admin("postgres", sql);
    }
  }

  // A statement of the server's superuser in `database`.
  PgResult Admin(const std::string& database, const std::string& sql,
                 std::span<const PgParam> params = {}) {
    PgConnection db;
    ServerAddress address = admin_;
    address.dbname = database;
    EXPECT_EQ(db.Connect(address), kStatusOk) << db.lastError();
    PgResult result = db.Exec(sql, params);
    EXPECT_TRUE(result.ok()) << sql << ": " << db.lastError();
    return result;
  }

  // `user` in `database`, over the socket directory (whose logins the test server trusts).
  ServerAddress As(const std::string& user, const std::string& database) const {
    ServerAddress address = admin_;
    address.user = user;
    address.dbname = database;
    return address;
  }

  // This process logs in as `user` from now on (libpq's PGUSER: the links and the setting name
  // no user, as a site's shared links do), with a record manager of its own.
  void Become(const std::string& user) {
    setenv("PGUSER", user.c_str(), 1);
    StartEngine();
  }

  // Creates `name` in `database`, as a program does with the setting.
  int16_t CreateIn(const std::string& database, const std::string& name) {
    setenv(kServerSettingVariable, ServerAddressText(As("", database)).c_str(), 1);
    return Create(name, testing::HistoryDefinition());
  }

  int64_t SchemaOid(const std::string& database, const std::string& name) {
    const std::string tableSet = LinkOf(Path(name))->tableSet;
    const PgParam params[] = {PgParam::Text(tableSet)};
    return Admin(database, "SELECT oid::int8 FROM pg_namespace WHERE nspname = $1::text", params)
        .int64(0, 0)
        .value_or(0);
  }

  std::string Owner(const std::string& database, const std::string& name) {
    const std::string tableSet = LinkOf(Path(name))->tableSet;
    const PgParam params[] = {PgParam::Text(tableSet)};
    return std::string(
        Admin(database,
              "SELECT pg_get_userbyid(nspowner)::text FROM pg_namespace WHERE nspname = $1::text",
              params)
            .text(0, 0));
  }

  ServerAddress admin_;
  std::string suffix_, files_, alice_, bob_, mallory_, trust_, open_;
  std::optional<std::string> saved_, savedUser_;
};

TEST_F(TrustOnServer, MembersShareTheFilesAndOutsidersCannotReachThem) {
  Become(alice_);
  ASSERT_EQ(CreateIn(trust_, "f"), 0);
  EXPECT_EQ(Owner(trust_, "f"), files_);  // the group's, not alice's
  Block pos{};
  ASSERT_EQ(Open("f", pos), 0);
  ASSERT_EQ(Insert(pos, testing::HistRecord("A1")), 0);
  ASSERT_EQ(Close(pos), 0);

  // Another member reads and writes it.
  Become(bob_);
  ASSERT_EQ(Open("f", pos), 0);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, 0);
  EXPECT_EQ(Insert(pos, testing::HistRecord("B1")), 0);
  // A layout change alters the tables alice's create made: the group's, so bob's too.
  EXPECT_EQ(AddIndex(pos, testing::KeyEntry(7, 30, 0x0003)), 0);  // Text1, duplicates
  EXPECT_EQ(Close(pos), 0);

  // A login that is no member cannot even connect: its open, its create and its remove answer
  // 46 and say why.
  Become(mallory_);
  EXPECT_EQ(Open("f", pos), rmcall::kStatusAccessDenied);
  EXPECT_EQ(CreateIn(trust_, "m"), rmcall::kStatusAccessDenied);
  std::string why;
  EXPECT_EQ(RemoveFile(Path("f"), why), kStatusAccessDenied);
  EXPECT_NE(why.find("permission denied for database"), std::string::npos) << why;

  // The other member may remove it.
  Become(bob_);
  ASSERT_EQ(RemoveFile(Path("f"), why), kStatusOk) << why;
  Become(alice_);
  EXPECT_EQ(Open("f", pos), rmcall::kStatusFileNotFound);
}

TEST_F(TrustOnServer, LocksOfAnotherDatabaseBlockNothing) {
  Become(alice_);
  ASSERT_EQ(CreateIn(trust_, "f"), 0);
  Block pos{};
  ASSERT_EQ(Open("f", pos), 0);
  ASSERT_EQ(Insert(pos, testing::HistRecord("A1")), 0);
  ASSERT_EQ(Close(pos), 0);
  const int64_t oid = SchemaOid(trust_, "f");
  ASSERT_GT(oid, 0);

  // Every key that names the file's locks, held by a session: the open marker (exclusive), the
  // process marker, the write lock and the first records' locks.
  const auto holdEveryLock = [&](PgConnection& db) {
    for (int64_t kind = 0; kind < 3; ++kind) {
      const PgParam key[] = {PgParam::Int64(oid * 4 + kind)};
      ASSERT_EQ(db.Run("SELECT pg_advisory_lock($1::int8)", key), kStatusOk) << db.lastError();
    }
    for (int64_t position = 1; position <= 4; ++position) {
      const PgParam keys[] = {PgParam::Int64(oid), PgParam::Int64(position)};
      ASSERT_EQ(db.Run("SELECT pg_advisory_lock($1::int4, $2::int4)", keys), kStatusOk)
          << db.lastError();
    }
  };

  // Mallory knows the keys, but may connect only to another database: there they are other
  // locks, and the file opens, locks and writes as if she were not there.
  {
    PgConnection mallory;
    ASSERT_EQ(mallory.Connect(As(mallory_, "postgres")), kStatusOk) << mallory.lastError();
    holdEveryLock(mallory);
    ASSERT_EQ(Open("f", pos, -4), 0);  // exclusive
    EXPECT_EQ(Get(rmcall::kOpGetFirst + rmcall::kBiasSingleNoWait, pos, 0).status, 0);
    EXPECT_EQ(Insert(pos, testing::HistRecord("A2")), 0);
    EXPECT_EQ(Close(pos), 0);
  }

  // The same keys held in the file's own database do block it: they are the right keys.
  PgConnection member;
  ASSERT_EQ(member.Connect(As(bob_, trust_)), kStatusOk) << member.lastError();
  holdEveryLock(member);
  EXPECT_EQ(Open("f", pos), rmcall::kStatusFileInUse);
}

TEST_F(TrustOnServer, WithTheDefaultGrantsPrivilegeStillAnswers46WithTheReason) {
  // open_ keeps PUBLIC's CONNECT and belongs to alice alone: mallory gets in, but to nothing.
  Become(alice_);
  ASSERT_EQ(CreateIn(open_, "g"), 0);
  EXPECT_EQ(Owner(open_, "g"), alice_);
  Become(mallory_);
  Block pos{};
  EXPECT_EQ(Open("g", pos), rmcall::kStatusAccessDenied);
  EXPECT_EQ(CreateIn(open_, "m"), rmcall::kStatusAccessDenied);

  std::string why;
  PgConnection db;
  ASSERT_EQ(db.Connect(As(mallory_, open_)), kStatusOk);
  ASSERT_EQ(db.Run("BEGIN"), kStatusOk);
  EXPECT_EQ(BecomeFilesOwner(db, why), kStatusAccessDenied);
  EXPECT_NE(why.find("is not a member"), std::string::npos) << why;

  EXPECT_EQ(RemoveFile(Path("g"), why), kStatusAccessDenied);
  EXPECT_NE(why.find("may not remove the file"), std::string::npos) << why;
  EXPECT_NE(why.find("belongs to role " + alice_), std::string::npos) << why;
  EXPECT_EQ(why.find("reachable"), std::string::npos) << why;

  const CheckReport check = CheckFile(Path("g"));
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.detail.find("has no right to the file"), std::string::npos) << check.detail;

  Become(alice_);
  EXPECT_EQ(Open("g", pos), 0) << "the refused remove took the file";
  EXPECT_EQ(Close(pos), 0);
}

// The check of the server `address` names.
SetupReport CheckServerSetup(const ServerAddress& address) {
  SetupReport report;
  std::string why;
  EXPECT_TRUE(CheckServerSetupOf(ServerAddressText(address), report, why)) << why;
  return report;
}

// The problems a finding list holds, as their texts.
std::vector<std::string> Problems(const SetupReport& report) {
  std::vector<std::string> problems;
  for (const SetupFinding& finding : report.findings) {
    if (finding.kind == SetupFinding::Kind::kProblem) problems.push_back(finding.text);
  }
  return problems;
}

bool AnyHas(const std::vector<std::string>& texts, const std::string& piece) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return text.find(piece) != std::string::npos;
  });
}

TEST_F(TrustOnServer, TheSetupCheckTellsTheModelFromTheDefaultGrants) {
  setenv(kAllowedServersVariable, (admin_.host + ":" + admin_.port).c_str(), 1);
  Become(alice_);
  ASSERT_EQ(CreateIn(trust_, "f"), 0);
  // Set up as the docs say (the test server offers TLS): nothing to wish for.
  const SetupReport model = CheckServerSetup(As(alice_, trust_));
  ASSERT_TRUE(model.reached);
  EXPECT_EQ(Problems(model), std::vector<std::string>{});

  // The default grants, a login owning the database, an outsider, a file of a single user.
  ASSERT_EQ(CreateIn(open_, "g"), 0);
  Admin(open_, "CREATE SCHEMA rm_00000000000000aa AUTHORIZATION " + mallory_);
  const std::vector<std::string> problems = Problems(CheckServerSetup(As(alice_, open_)));
  EXPECT_TRUE(AnyHas(problems, "PUBLIC may connect to database " + open_));
  EXPECT_TRUE(AnyHas(problems, "belong to role " + alice_ + ", which can log in"));
  EXPECT_TRUE(AnyHas(problems, "without belonging to " + alice_));
  EXPECT_TRUE(AnyHas(problems, mallory_));
  EXPECT_TRUE(AnyHas(problems, "1 of 2 file(s) do not belong to " + alice_ +
                                   " alone: rm_00000000000000aa (" + mallory_ + ")"));

  // Without the list of allowed servers, and over the network without TLS, the client's side
  // is a problem too.
  unsetenv(kAllowedServersVariable);
  const std::vector<std::string> client = Problems(CheckServerSetup(admin_));
  EXPECT_TRUE(AnyHas(client, "RECMGR_ALLOWED_SERVERS is not set"));
}

TEST_F(TrustOnServer, OverTheNetworkTheDocsSettingChecksCleanAndStillOpens) {
  // alice logs in over TCP with a password of her own, from a password file of her own.
  RECMGR_TEST_SERVER_OR_SKIP(tcp);
  const std::string rootCert =
      std::string(std::getenv(testing::kTestServerDirVariable)) + "/root.crt";
  ASSERT_TRUE(std::filesystem::exists(rootCert)) << "the test server offers no certificate";
  Admin("postgres", "ALTER ROLE " + alice_ + " PASSWORD 'pw-" + suffix_ + "'");
  const std::string passfile = Path("pgpass");
  std::ofstream(passfile) << tcp.host << ":" << tcp.port << ":*:" << alice_ << ":pw-" << suffix_
                          << "\n";
  ::chmod(passfile.c_str(), 0600);
  const std::optional<std::string> savedPassfile = Saved("PGPASSFILE");
  setenv("PGPASSFILE", passfile.c_str(), 1);
  setenv(kAllowedServersVariable, (tcp.host + ":" + tcp.port).c_str(), 1);

  const std::string setting = "host=" + tcp.host + " port=" + tcp.port + " dbname=" + trust_ +
                              " sslmode=verify-full sslrootcert=" + rootCert +
                              " channel_binding=require";
  SetupReport report;
  std::string why;
  Become(alice_);
  ASSERT_TRUE(CheckServerSetupOf(setting, report, why)) << why;
  EXPECT_TRUE(report.reached);
  EXPECT_EQ(Problems(report), std::vector<std::string>{});

  // The same setting makes, opens and removes files.
  setenv(kServerSettingVariable, setting.c_str(), 1);
  ASSERT_EQ(Create("f", testing::HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("f", pos), 0);
  EXPECT_EQ(Insert(pos, testing::HistRecord("A1")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(RemoveFile(Path("f"), why), kStatusOk) << why;
  Restore("PGPASSFILE", savedPassfile);
}

}  // namespace
}  // namespace recmgr
