/*
 * Checks how a database server is set up for holding record files and turns each check into a
 * finding: ok, problem or note. The address comes from the caller's setting or else from the
 * environment. The client's own side is judged first, without a connection; then one connection
 * serves all the catalog queries, in order. A failed connect or a failed first query ends the
 * check early with a problem, while later query failures each add a problem or are passed over and
 * the rest goes on. Only problems count in the report's total.
 */
#include "recmgr/server_setup.h"

#include <cstdlib>

#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_catalog.h"

namespace recmgr {
namespace {

// At most this many names in one finding; the rest are counted.
constexpr int kNamesShown = 8;

// "a, b, c and 4 more" of column 0 of `rows`.
std::string NamesOf(const PgResult& rows) {
  // With 12 rows the loop stops after 8 names and the tail reads " and 4 more"; with exactly 8
  // there is no tail, and with no rows the result is empty.
  std::string names;
  for (int r = 0; r < rows.rows() && r < kNamesShown; ++r) {
    names += (r == 0 ? "" : ", ") + std::string(rows.text(r, 0));
  }
  if (rows.rows() > kNamesShown)
    names += " and " + std::to_string(rows.rows() - kNamesShown) + " more";
  return names;
}

// Appends to a report it only refers to, so the report must outlive it. Findings stand in the
// order of the calls.
class Findings {
 public:
  explicit Findings(SetupReport& report) : report_(report) {}
  void Ok(std::string text) { Add(SetupFinding::Kind::kOk, std::move(text)); }
  void Problem(std::string text) { Add(SetupFinding::Kind::kProblem, std::move(text)); }
  void Note(std::string text) { Add(SetupFinding::Kind::kNote, std::move(text)); }
  // `ok` when `holds`, else `problem`.
  void Either(bool holds, std::string ok, std::string problem) {
    holds ? Ok(std::move(ok)) : Problem(std::move(problem));
  }

 private:
  void Add(SetupFinding::Kind kind, std::string text) {
    report_.findings.push_back({kind, std::move(text)});
  }
  SetupReport& report_;
};

// The client's side: which servers links may name, and what the connection asks of the server.
void CheckClientSide(const ServerAddress& address, Findings& findings) {
  const char* allowed = std::getenv(kAllowedServersVariable);
  // Both texts are built before Either picks one, so the ok text must cope with a null `allowed`
  // too. A variable set to nothing counts as not set.
  findings.Either(allowed != nullptr && *allowed != '\0',
                  std::string("links may name only the servers ") + kAllowedServersVariable +
                      " lists: " + (allowed != nullptr ? allowed : ""),
                  std::string(kAllowedServersVariable) +
                      " is not set: a forged link may name any server, and libpq would offer it "
                      "the password it finds for it");
  // libpq takes a host that begins with a slash as a socket directory. The TLS questions below do
  // not apply there, so the client's check ends here.
  if (address.host.starts_with('/')) {
    findings.Ok("the connection goes over a local socket: nothing of it crosses a network");
    return;
  }
  // A keyword the setting leaves out comes from libpq's environment.
  const auto effective = [](const std::string& given, const char* variable) {
    const char* set = std::getenv(variable);
    return !given.empty() ? given : std::string(set != nullptr ? set : "");
  };
  findings.Either(
      effective(address.sslmode, "PGSSLMODE") == "verify-full",
      "the connection checks the server's certificate and name (sslmode=verify-full)",
      "neither the setting nor PGSSLMODE asks for sslmode=verify-full: the server's identity is "
      "not checked, so another machine can stand in for it");
  if (effective(address.channelBinding, "PGCHANNELBINDING") != "require") {
    findings.Note(
        "channel_binding=require is not set: with SCRAM authentication it ties the login to "
        "the TLS connection");
  }
}

// The check of the server `address` names, as the role it names.
SetupReport CheckServerSetup(const ServerAddress& address) {
  SetupReport report;
  report.server = ServerAddressText(address);
  Findings findings(report);
  // Runs before the connect, so that its findings are in the report even when the server cannot be
  // reached.
  CheckClientSide(address, findings);
  PgConnection db;
  if (const Status status = db.Connect(address, "histreform server-check"); status != kStatusOk) {
    findings.Problem(ConnectFailureText(address, status, db.lastError()));
    return report;
  }
  const PgResult setup = db.Exec(server_catalog::kSetupOfDatabase);
  // Everything below reads row 0 of this answer, so exactly one row is required.
  if (StatusOfPg(setup) != kStatusOk || setup.rows() != 1) {
    findings.Problem("the server's catalog cannot be read: " + db.lastError());
    return report;
  }
  // Set only once the server has been connected to and its catalog read; both early returns above
  // come before it.
  report.reached = true;
  // The columns of this answer are read by position, here and below (0 to 7): a change to the
  // order in kSetupOfDatabase must be made here as well.
  const std::string owner(setup.text(0, 0));
  const std::string database(setup.text(0, 6));
  const std::string user(setup.text(0, 7));

  findings.Either(setup.text(0, 4) == "on", "the server offers TLS (ssl = on)",
                  "the server has TLS off (ssl = off): passwords and records cross the network "
                  "in the clear");
  // A server can offer TLS while this very connection goes without it, so the two are asked
  // separately. A local socket is spared only this second question.
  if (!address.host.starts_with('/')) {
    findings.Either(setup.int64(0, 5).value_or(0) == 1, "this connection is encrypted",
                    "this connection is not encrypted");
  }

  const bool ownerLogs = setup.int64(0, 1).value_or(0) == 1;
  const bool ownerSuper = setup.int64(0, 2).value_or(0) == 1;
  // A role that is a superuser and can also log in is described as a superuser, the graver of the
  // two.
  findings.Either(!ownerLogs && !ownerSuper,
                  "the files of database " + database + " belong to role " + owner +
                      ", a group that cannot log in",
                  "the files of database " + database + " belong to role " + owner + ", " +
                      (ownerSuper ? "a superuser" : "which can log in") +
                      ": make a group role (NOLOGIN) own the database, so that the files belong "
                      "to its members together");
  // A missing value counts as 1 here, so an unknown answer is reported as a problem, not as ok.
  findings.Either(setup.int64(0, 3).value_or(1) == 0,
                  "PUBLIC may not connect to database " + database,
                  "PUBLIC may connect to database " + database +
                      ": every login of the server can see its files and lock or block them "
                      "(REVOKE CONNECT ON DATABASE ... FROM PUBLIC)");

  const PgResult outsiders = db.Exec(server_catalog::kSetupOutsiders);
  if (StatusOfPg(outsiders) != kStatusOk) {
    findings.Problem("the roles cannot be listed: " + db.lastError());
  } else {
    // NamesOf runs even when there are no outsiders, as both texts are built first; it then gives
    // an empty string that goes unused.
    findings.Either(outsiders.rows() == 0,
                    "every role that can log in and connect is a member of " + owner,
                    std::to_string(outsiders.rows()) + " role(s) can log in and connect to " +
                        database + " without belonging to " + owner + ": " + NamesOf(outsiders) +
                        " (a member that does not inherit its rights, NOINHERIT, counts too)");
  }
  const PgResult supers = db.Exec(server_catalog::kSetupSuperusers);
  // A note, not a problem: superusers alone do not raise the report's count of problems.
  if (StatusOfPg(supers) == kStatusOk && supers.rows() > 0) {
    findings.Note("superusers that can log in pass every check: " + NamesOf(supers) +
                  " (keep them to administrators)");
  }

  const PgResult count = db.Exec(server_catalog::kSetupFileCount);
  const PgResult stray = db.Exec(server_catalog::kSetupStrayFiles);
  if (StatusOfPg(count) != kStatusOk || StatusOfPg(stray) != kStatusOk) {
    findings.Problem("the files cannot be listed: " + db.lastError());
  } else {
    const int64_t files = count.int64(0, 0).value_or(0);
    std::string owners;
    // Built by hand because NamesOf shows one column only. A row "a", "b" with both flags 1
    // becomes "a (b, granted to PUBLIC, a table owned by another role)"; the limit and the tail
    // are the same as there.
    for (int r = 0; r < stray.rows() && r < kNamesShown; ++r) {
      owners += (r == 0 ? "" : ", ") + std::string(stray.text(r, 0)) + " (" +
                std::string(stray.text(r, 1)) +
                (stray.int64(r, 2).value_or(0) == 1 ? ", granted to PUBLIC" : "") +
                (stray.int64(r, 3).value_or(0) == 1 ? ", a table owned by another role" : "") + ")";
    }
    if (stray.rows() > kNamesShown) {
      owners += " and " + std::to_string(stray.rows() - kNamesShown) + " more";
    }
    findings.Either(stray.rows() == 0,
                    "all " + std::to_string(files) + " file(s) belong to " + owner + " alone",
                    std::to_string(stray.rows()) + " of " + std::to_string(files) +
                        " file(s) do not belong to " + owner + " alone: " + owners);
  }
  // Added to every check that gets this far, since the queries above say nothing about
  // pg_hba.conf.
  findings.Note("checked as role " + user +
                "; rules of pg_hba.conf are not visible here: "
                "let them accept only hostssl connections of " +
                owner + "'s members");
  return report;
}

}  // namespace

// Each comparison adds 0 or 1. A check that ended early has at least one problem, so 0 also means
// that the server was reached.
size_t SetupReport::problems() const {
  size_t count = 0;
  for (const SetupFinding& finding : findings)
    count += finding.kind == SetupFinding::Kind::kProblem;
  return count;
}

// True means that the check ran, not that the setup is good: an unreachable server still gives
// true, with a problem in `report`. False means that no address could be had; `why` then says so
// and `report` is left as it was.
bool CheckServerSetupOf(const std::optional<std::string>& setting, SetupReport& report,
                        std::string& why) {
  ServerAddress address;
  // A setting that is given is used even when it is empty or malformed: its failure is answered,
  // and the environment is not tried in its place.
  if (setting) {
    if (ParseServerAddress(*setting, address, why) != kStatusOk) {
      why = "the server given: " + why;
      return false;
    }
  } else {
    std::optional<ServerAddress> fromEnvironment;
    // Two cases are kept apart: a setting in the environment that fails answers with its own
    // reason, and one that is absent gets the hint below.
    if (ServerAddressFromEnvironment(fromEnvironment, why) != kStatusOk) return false;
    if (!fromEnvironment) {
      why = std::string("no server to check: give one, or set ") + kServerSettingVariable;
      return false;
    }
    address = *fromEnvironment;
  }
  report = CheckServerSetup(address);
  return true;
}

}  // namespace recmgr
