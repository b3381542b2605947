// Which PostgreSQL server holds a server file: the text of the RECMGR_SERVER setting and of a
// link file's server line, as blank-separated keyword=value pairs:
//
//   host=db1.example,db2.example port=5432,5433 dbname=history user=clerk
//
// host and dbname are required, everything else is optional. Each keyword appears at most once
// and only the keywords of the table in server_address.cc are accepted: in particular never a
// password. Authentication comes from libpq's own sources only (PGPASSFILE, ~/.pgpass, the
// server's rules), so neither the setting nor a link file can hold a secret. Values are printable
// ASCII without blanks, quotes, backslashes or '=', of bounded length, and are only ever handed
// to libpq as separate keyword values, never spliced into a connection string or SQL.
//
// Several servers (a primary and its standbys) are a comma list of hosts, with one port for all
// or one port each; a connection tries them in order and keeps the first that matches
// target_session_attrs (any, read-write, read-only, primary, standby, prefer-standby). With
// several hosts and no target_session_attrs, read-write is taken: the record manager writes, and
// a standby that happens to answer first must not be chosen. The dead-peer settings
// (connect_timeout, keepalives_idle, keepalives_interval, keepalives_count, tcp_user_timeout)
// have defaults chosen so that no call waits long on a dead network (kDeadPeerBound).
//
// A text that does not parse answers 30 (not a record-manager file): for a link file that is
// exactly what it is, and for the setting it is what create would otherwise make, a file whose
// link no one could open. `why` then says what is wrong, naming the keyword.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "recmgr/format/status.h"

namespace recmgr {

struct ServerAddress {
  std::string host;           // one host, or a comma list
  std::string port = "5432";  // one port for every host, or one per host
  std::string dbname;
  std::string user;  // empty: libpq's default user
  // Empty where the text gives none: the defaults below (kDeadPeerDefaults, ...) apply.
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
// request was acknowledged is ended by the keepalives (idle + count * interval). A call that
// meets a dead network therefore answers within kDeadPeerBound.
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

// The canonical text of `address`: host, port, dbname, then every other keyword that is set, in
// the table's order, separated by one blank. ParseServerAddress gives `address` back from it.
std::string ServerAddressText(const ServerAddress& address);

// The RECMGR_SERVER setting of this process: `out` empty when the variable is unset or empty,
// else the parsed address. 0, or 30 with `why` for a setting that does not parse.
Status ServerAddressFromEnvironment(std::optional<ServerAddress>& out, std::string& why);

}  // namespace recmgr
