// Which PostgreSQL server holds a server file: the text of the RECMGR_SERVER setting and of a
// link file's server line, as blank-separated keyword=value pairs:
//
//   host=db.example port=5432 dbname=history user=clerk sslmode=verify-full
//
// host and dbname are required, port (decimal 1-65535, no leading zero) defaults to 5432, user is
// optional (libpq then takes its usual default), and so are the connection's security keywords:
// sslmode (disable ... verify-full), sslrootcert (a file) and channel_binding (disable, prefer,
// require). The keywords are one table (server_address.cc): each appears at most once and no
// other keyword is accepted: in particular never a password. Authentication comes from libpq's own
// sources only (PGPASSFILE, ~/.pgpass, the server's rules), so neither the setting nor a link file
// can hold a secret. Values are printable ASCII without blanks, quotes, backslashes or '=', of
// bounded length, and are only ever handed to libpq as separate keyword values, never spliced into
// a connection string or SQL.
//
// Several servers (a primary and its standbys) are a comma list of hosts, with one port for all
// or one port each (host=db1,db2 port=5432,5433); a connection tries them in order and keeps the
// first that matches target_session_attrs (any, read-write, read-only, primary, standby,
// prefer-standby). With several hosts and no target_session_attrs, read-write is taken: the
// record manager writes, and a standby that happens to answer first must not be chosen. The
// dead-peer settings (connect_timeout, keepalives_idle, keepalives_interval, keepalives_count,
// tcp_user_timeout) have defaults (below) so that no call waits long on a dead network.
//
// A text that does not parse answers 30 (not a record-manager file): for a link file that is
// exactly what it is, and for the setting it is what create would otherwise make, a file whose
// link no one could open. `why` then says what is wrong, naming the keyword.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recmgr/format/status.h"

namespace recmgr {

struct ServerAddress {
  std::string host;           // one host, or a comma list
  std::string port = "5432";  // one port for every host, or one per host
  std::string dbname;
  std::string user;  // empty: libpq's default user
  // The connection's security; empty: libpq's default (its environment, then its built-in one).
  std::string sslmode;
  std::string sslrootcert;
  std::string channelBinding;
  // Empty where the text gives none: the defaults below apply.
  std::string targetSessionAttrs;
  std::string connectTimeout;      // seconds, per host tried
  std::string keepalivesIdle;      // seconds without traffic before the first probe
  std::string keepalivesInterval;  // seconds between probes
  std::string keepalivesCount;     // probes unanswered before the connection is given up
  std::string tcpUserTimeout;      // milliseconds sent data may stay unacknowledged

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// The environment variable that sends newly created files to a server.
inline constexpr const char* kServerSettingVariable = "RECMGR_SERVER";

// The longest text accepted, and the longest value of each keyword.
inline constexpr size_t kMaxServerAddressText = 768;
inline constexpr size_t kMaxHostLength = 255;
inline constexpr size_t kMaxNameLength = 63;  // the server's own limit on database and role names
inline constexpr size_t kMaxHosts = 8;

// What a connection uses where the text names no value. On a dead network a statement's data
// stays unacknowledged and tcp_user_timeout ends the connection; a wait for an answer whose
// request was acknowledged is ended by the keepalives (idle, then probes until the user timeout
// has passed). A call that meets a dead network therefore answers within kDeadPeerBoundSeconds.
inline constexpr const char* kDefaultConnectTimeout = "5";
inline constexpr const char* kDefaultKeepalivesIdle = "5";
inline constexpr const char* kDefaultKeepalivesInterval = "2";
inline constexpr const char* kDefaultKeepalivesCount = "3";
inline constexpr const char* kDefaultTcpUserTimeout = "10000";
inline constexpr int kDeadPeerBoundSeconds = 15;

// The target_session_attrs a connection to `address` asks for: the one given, or read-write for
// several hosts, or none (libpq's "any").
std::string TargetSessionAttrsOf(const ServerAddress& address);

// Parses `text` into `out` (left unchanged on failure). 0, or 30 with `why`.
Status ParseServerAddress(std::string_view text, ServerAddress& out, std::string& why);

// The canonical text of `address`: host, port, dbname, then each optional keyword that is set,
// in the table's order, separated by one blank. ParseServerAddress gives `address` back from it.
std::string ServerAddressText(const ServerAddress& address);

// The keywords of `address` that are set, as libpq names them, in the table's order: what a
// connection hands to libpq one by one.
std::vector<std::pair<const char*, const std::string*>> ServerAddressKeywords(
    const ServerAddress& address);

// The servers a link may name, when the site restricts them: the variable holds blank-separated
// HOST or HOST:PORT items (port 5432 when none is given; an IPv6 address in brackets). Unset or
// empty: any server.
inline constexpr const char* kAllowedServersVariable = "RECMGR_ALLOWED_SERVERS";

// Whether this process may connect to `address`: 0, or 46 with `why` when the site's list of
// allowed servers does not hold every server it names, or the list itself does not parse (then
// nothing is allowed); and when `address` asks for less security than libpq's environment sets
// (an sslmode or channel_binding weaker than PGSSLMODE or PGCHANNELBINDING, an sslrootcert other
// than PGSSLROOTCERT). Asked before any connection is made.
Status CheckServerAllowed(const ServerAddress& address, std::string& why);

// The RECMGR_SERVER setting of this process: `out` empty when the variable is unset or empty,
// else the parsed address. 0, or 30 with `why` for a setting that does not parse.
Status ServerAddressFromEnvironment(std::optional<ServerAddress>& out, std::string& why);

}  // namespace recmgr
