/*
 * Turns a server setting of keyword=value pairs into a ServerAddress and back, and decides from
 * the environment whether a connection to it may be made. One table, kKeywords, drives the
 * parsing, the canonical text and the list of libpq keywords, so the three share names and order.
 * Parsing looks at neither the security floor nor the list of allowed servers: CheckServerAllowed
 * does that in a separate call on the parsed address. Failures come back as a status with the
 * reason in `why`.
 */
#include "recmgr/server/server_address.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

namespace recmgr {
namespace {

// Only space and tab separate items. A line break stays inside its item, which is then refused.
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Printable ASCII without the characters that quote, escape or separate in a connection text.
bool IsValueChar(char c) {
  // Bytes of 0x80 and up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7f).
  return c > ' ' && c < 0x7f && c != '\'' && c != '"' && c != '\\' && c != '=';
}

Status Refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return kStatusNotOurFile;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Outside text as it may appear in a message: printable ASCII, cut short.
std::string Shown(std::string_view text) {
  constexpr size_t kShownLength = 32;
  std::string shown;
  // Replacing control and non-ASCII bytes keeps a message on one line. A 40-character text comes
  // out as its first 32 characters and "...".
  for (char c : text.substr(0, kShownLength)) shown += (c >= ' ' && c < 0x7f) ? c : '?';
  if (text.size() > kShownLength) shown += "...";
  return shown;
}

// A port in decimal: 1 to 65535, no leading zero.
bool ValidPort(std::string_view value) {
  // Refusing a leading zero gives each port one spelling, so CheckServerAllowed can compare ports
  // as text. Five digits reach at most 99999, which cannot overflow.
  if (value.empty() || value.size() > 5 || value[0] == '0') return false;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

// Declared ahead of its definition because the two list checks below need it.
std::vector<std::string_view> Split(std::string_view text, char separator);

// A host, or a comma list of up to kMaxHosts of them, none empty.
bool ValidHosts(std::string_view value) {
  const std::vector<std::string_view> hosts = Split(value, ',');
  // Split keeps empty pieces, so "a,,b" and "a," both fail here.
  return hosts.size() <= kMaxHosts &&
         std::none_of(hosts.begin(), hosts.end(), [](std::string_view h) { return h.empty(); });
}

// A port, or a comma list of them (one per host: ParseServerAddress compares the counts).
bool ValidPorts(std::string_view value) {
  const std::vector<std::string_view> ports = Split(value, ',');
  return std::all_of(ports.begin(), ports.end(), ValidPort);
}

// A decimal number from `min` to `max`, no leading zero.
template <long kMin, long kMax>
bool InRange(std::string_view value) {
  // Nine digits stay below 2^31, so the sum fits even where long has 32 bits.
  if (value.empty() || value.size() > 9 || value[0] == '0') return false;
  long number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= kMin && number <= kMax;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

bool ValidSslMode(std::string_view value) {
  return OneOf(value, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});
}

bool ValidChannelBinding(std::string_view value) {
  return OneOf(value, {"disable", "prefer", "require"});
}

bool ValidSessionAttrs(std::string_view value) {
  return OneOf(value, {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"});
}

// One keyword of the setting: its name (libpq's too), where it goes, its longest value, what
// else a value must be (nullptr: nothing) and how to say so, whether the setting needs it, and
// whether the canonical text shows it also when empty.
struct Keyword {
  // Must view a string literal: ServerAddressKeywords hands out name.data() as a C string and
  // relies on the terminating zero.
  std::string_view name;
  std::string ServerAddress::*field;
  // Counts the characters of the whole value, so a comma list shares one limit.
  size_t limit;
  bool (*valid)(std::string_view);
  std::string_view rule;
  bool required;
  bool shownAlways;
};

// In the order of the canonical text.
constexpr Keyword kKeywords[] = {
    {"host", &ServerAddress::host, kMaxHostLength, ValidHosts,
     "one host or a comma list of up to 8, none empty", true, true},
    {"port", &ServerAddress::port, kMaxNameLength, ValidPorts,
     "a number from 1 to 65535, or a comma list of them", false, true},
    {"dbname", &ServerAddress::dbname, kMaxNameLength, nullptr, "", true, true},
    {"user", &ServerAddress::user, kMaxNameLength, nullptr, "", false, false},
    {"sslmode", &ServerAddress::sslmode, kMaxNameLength, ValidSslMode,
     "disable, allow, prefer, require, verify-ca or verify-full", false, false},
    {"sslrootcert", &ServerAddress::sslrootcert, kMaxHostLength, nullptr, "", false, false},
    {"channel_binding", &ServerAddress::channelBinding, kMaxNameLength, ValidChannelBinding,
     "disable, prefer or require", false, false},
    {"target_session_attrs", &ServerAddress::targetSessionAttrs, kMaxNameLength, ValidSessionAttrs,
     "any, read-write, read-only, primary, standby or prefer-standby", false, false},
    {"connect_timeout", &ServerAddress::connectTimeout, 9, InRange<2, 600>,
     "a number from 2 to 600", false, false},
    {"keepalives_idle", &ServerAddress::keepalivesIdle, 9, InRange<1, 7200>,
     "a number from 1 to 7200", false, false},
    {"keepalives_interval", &ServerAddress::keepalivesInterval, 9, InRange<1, 600>,
     "a number from 1 to 600", false, false},
    {"keepalives_count", &ServerAddress::keepalivesCount, 9, InRange<1, 100>,
     "a number from 1 to 100", false, false},
    {"tcp_user_timeout", &ServerAddress::tcpUserTimeout, 9, InRange<1000, 3600000>,
     "a number from 1000 to 3600000", false, false},
};

// Names match exactly, case included: "Host" is unknown. The pointer returned is into kKeywords,
// from which ParseServerAddress computes an index.
const Keyword* Find(std::string_view name) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.name == name) return &keyword;
  }
  return nullptr;
}

// The keyword of `field`.
std::string_view ShownKeyword(std::string ServerAddress::*field) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.field == field) return keyword.name;
  }
  return {};
}

// One server as the list of allowed servers names it, and as an address does.
struct Endpoint {
  std::string host;
  std::string port;
};

// Gives at least one piece, also for an empty text, and the pieces view the caller's text, which
// must outlive them. "a,b," gives "a", "b" and "".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The servers `address` names: each host (a comma list, as libpq reads it) with its port (one
// for all, or one each).
std::vector<Endpoint> EndpointsOf(const ServerAddress& address) {
  const std::vector<std::string_view> hosts = Split(address.host, ',');
  const std::vector<std::string_view> ports = Split(address.port, ',');
  std::vector<Endpoint> endpoints;
  for (size_t h = 0; h < hosts.size(); ++h) {
    // With hosts "a,b" and port "6000" both get 6000; with "6000,6001" b gets 6001.
    // ParseServerAddress has refused other counts, and front() exists because Split never returns
    // an empty list.
    const std::string_view port = ports.size() == hosts.size() ? ports[h] : ports.front();
    endpoints.push_back({std::string(hosts[h]), port.empty() ? "5432" : std::string(port)});
  }
  return endpoints;
}

// A host as the list compares it: a name in any case, a socket directory as it is.
std::string HostKey(std::string_view host) {
  // File system paths can differ by case alone, while host names cannot.
  return host.starts_with('/') ? std::string(host) : Lowered(host);
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. False for anything else.
bool ParseEndpoint(std::string_view item, Endpoint& out) {
  std::string_view host = item;
  std::string_view port = "5432";
  if (item.starts_with('[')) {
    const size_t close = item.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets are dropped, so "[::1]:6000" is stored as host "::1" and port "6000", the form an
    // address uses.
    host = item.substr(1, close - 1);
    const std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = item.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves a colon in the host of a bare IPv6 address: "::1" gives
    // host ":" and port "1".
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs its brackets
  }
  // "db:" is refused here, as an empty port is not a valid one; without the colon it would have
  // got 5432.
  if (host.empty() || host.size() > kMaxHostLength || !ValidPort(port)) return false;
  for (char c : host) {
    // A comma passes IsValueChar but would make an entry that no single host of an address can
    // match.
    if (!IsValueChar(c) || c == ',') return false;
  }
  out = {HostKey(host), std::string(port)};
  return true;
}

// The site's own floor for the connection's security, from libpq's environment: a link may ask
// for more than it, never for less, and may name no other root certificate (a link in a shared
// directory could otherwise name a certificate file of its own beside it).
struct SecurityFloor {
  const char* variable;
  std::string ServerAddress::*field;
  std::initializer_list<std::string_view> order;  // weakest first; empty: must be equal
};

const SecurityFloor kSecurityFloors[] = {
    {"PGSSLMODE",
     &ServerAddress::sslmode,
     {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
    {"PGCHANNELBINDING", &ServerAddress::channelBinding, {"disable", "prefer", "require"}},
    {"PGSSLROOTCERT", &ServerAddress::sslrootcert, {}},
};

// A value not in `order` ranks after the strongest. An unknown word in PGSSLMODE thus ranks 6,
// above the known modes at 0 to 5, and a link that names one of them is refused.
size_t Rank(std::initializer_list<std::string_view> order, std::string_view value) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), value) - order.begin());
}

// 46 with `why` when `address` asks for less security than the environment sets.
Status CheckSecurityFloor(const ServerAddress& address, std::string& why) {
  for (const SecurityFloor& floor : kSecurityFloors) {
    const char* set = std::getenv(floor.variable);
    const std::string& asked = address.*(floor.field);
    // A link that leaves the keyword out asks for nothing weaker: ServerAddressKeywords omits it
    // and libpq takes the environment's value.
    if (set == nullptr || *set == '\0' || asked.empty()) continue;
    // With PGSSLMODE=verify-full (rank 5), a link asking for require (rank 3) is weaker. A root
    // certificate has no order, so a different path is enough to refuse.
    const bool weaker =
        floor.order.size() == 0 ? asked != set : Rank(floor.order, asked) < Rank(floor.order, set);
    if (weaker) {
      why = "the server line asks for " + std::string(ShownKeyword(floor.field)) + "=" +
            Shown(asked) + ", where " + floor.variable + " sets " + Shown(set) +
            ": no connection was made";
      return kStatusAccessDenied;
    }
  }
  return kStatusOk;
}

}  // namespace

Status CheckServerAllowed(const ServerAddress& address, std::string& why) {
  // The floor applies even when no list of servers is set.
  if (const Status status = CheckSecurityFloor(address, why); status != kStatusOk) return status;
  const char* list = std::getenv(kAllowedServersVariable);
  // An unset or empty list allows every server. A list of blanks alone does not: it yields no
  // entry, so every server is refused below.
  if (list == nullptr || *list == '\0') return kStatusOk;
  std::vector<Endpoint> allowed;
  const std::string_view text(list);
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (end == at) break;
    Endpoint endpoint;
    // One bad item refuses all servers instead of being skipped, so a typing error shows up at
    // once, whichever server is wanted.
    if (!ParseEndpoint(text.substr(at, end - at), endpoint)) {
      why = std::string(kAllowedServersVariable) + " does not parse at '" +
            Shown(text.substr(at, end - at)) +
            "' (HOST or HOST:PORT items, an IPv6 address in brackets): no server is allowed";
      return kStatusAccessDenied;
    }
    allowed.push_back(std::move(endpoint));
    at = end;
  }
  // Every host of a comma list must be listed, not just one, because libpq may end up connected to
  // any of them.
  for (const Endpoint& wanted : EndpointsOf(address)) {
    const std::string host = HostKey(wanted.host);
    // The entries went through HostKey when parsed, so both sides are in the same form. The port
    // must match too: "db1" in the list allows db1 at 5432 only.
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const Endpoint& e) {
      return e.host == host && e.port == wanted.port;
    });
    if (!listed) {
      why = "the server " + Shown(wanted.host) + " port " + wanted.port + " is not among " +
            kAllowedServersVariable + ": no connection was made";
      return kStatusAccessDenied;
    }
  }
  return kStatusOk;
}

// `out` is written only on success; after a refusal it keeps its former value.
Status ParseServerAddress(std::string_view text, ServerAddress& out, std::string& why) {
  if (text.size() > kMaxServerAddressText) {
    return Refuse(why, "the server setting is longer than " +
                           std::to_string(kMaxServerAddressText) + " characters");
  }
  ServerAddress parsed;
  std::array<bool, std::size(kKeywords)> seen{};
  size_t at = 0;
  while (true) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string_view pair = text.substr(at, end - at);
    at = end;

    // The first '=' divides the pair. A second one lands in the value and is refused by the
    // character check: "dbname=a=b" fails.
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return Refuse(why, "expected keyword=value in the server setting");
    }
    const std::string_view keyword = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    const Keyword* entry = Find(keyword);
    if (entry == nullptr) {
      // Compared in lower case so that "Password" gets this advice too. It would be refused as
      // unknown anyway, and the message leaves out the value.
      if (Lowered(keyword) == "password") {
        return Refuse(why,
                      "the server setting must not hold a password: put it in PGPASSFILE or "
                      "~/.pgpass");
      }
      return Refuse(why, "unknown keyword '" + Shown(keyword) + "' in the server setting");
    }
    // Find returned a pointer into kKeywords, so the difference is the keyword's index, the same
    // one the check for required keywords uses.
    bool& once = seen[static_cast<size_t>(entry - kKeywords)];
    if (once) return Refuse(why, std::string(keyword) + " given twice in the server setting");
    once = true;
    // An empty value is refused, so an empty optional field can stand for a keyword not given, as
    // ServerAddressText and ServerAddressKeywords read it.
    if (value.empty()) return Refuse(why, std::string(keyword) + " has no value");
    if (value.size() > entry->limit) {
      return Refuse(why, std::string(keyword) + " is longer than " + std::to_string(entry->limit) +
                             " characters");
    }
    // These characters need no quoting, which lets ServerAddressText write values as they are and
    // have them parse again.
    for (char c : value) {
      if (!IsValueChar(c)) {
        return Refuse(why, std::string(keyword) +
                               " holds a character other than printable ASCII without quotes, "
                               "backslashes or '='");
      }
    }
    if (entry->valid != nullptr && !entry->valid(value)) {
      return Refuse(why, std::string(keyword) + " must be " + std::string(entry->rule));
    }
    parsed.*(entry->field) = value;
  }
  for (size_t k = 0; k < std::size(kKeywords); ++k) {
    if (kKeywords[k].required && !seen[k]) {
      return Refuse(why, "the server setting names no " + std::string(kKeywords[k].name));
    }
  }
  // This waits until all pairs are read, since port may come before host. Two ports with three
  // hosts are refused; one port serves any number.
  const size_t ports = Split(parsed.port, ',').size();
  if (ports != 1 && ports != Split(parsed.host, ',').size()) {
    return Refuse(why, "port names " + std::to_string(ports) +
                           " ports for a different number of hosts: give one, or one per host");
  }
  out = std::move(parsed);
  return kStatusOk;
}

// Follows the table's order, not the order typed, so two settings that differ only in the order or
// spacing of their pairs give the same text.
std::string ServerAddressText(const ServerAddress& address) {
  std::string text;
  for (const Keyword& keyword : kKeywords) {
    const std::string& value = address.*(keyword.field);
    if (value.empty() && !keyword.shownAlways) continue;
    if (!text.empty()) text += ' ';
    text += std::string(keyword.name) + "=" + value;
  }
  return text;
}

// With several hosts and no explicit choice, read-write makes libpq pass over servers that accept
// only reads. For a single host the result is empty.
std::string TargetSessionAttrsOf(const ServerAddress& address) {
  if (!address.targetSessionAttrs.empty()) return address.targetSessionAttrs;
  return Split(address.host, ',').size() > 1 ? "read-write" : "";
}

// The pointers lead into `address`, which must outlive the list and stay unchanged while it is
// used. The target_session_attrs entry holds the field as it was given, without the default that
// TargetSessionAttrsOf adds.
std::vector<std::pair<const char*, const std::string*>> ServerAddressKeywords(
    const ServerAddress& address) {
  std::vector<std::pair<const char*, const std::string*>> keywords;
  for (const Keyword& keyword : kKeywords) {
    const std::string& value = address.*(keyword.field);
    if (!value.empty()) keywords.emplace_back(keyword.name.data(), &value);
  }
  return keywords;
}

Status ServerAddressFromEnvironment(std::optional<ServerAddress>& out, std::string& why) {
  // Cleared first, so `out` is empty both when the variable is unset and when it is wrong; the
  // status tells the two apart.
  out.reset();
  const char* setting = std::getenv(kServerSettingVariable);
  if (setting == nullptr || *setting == '\0') return kStatusOk;
  ServerAddress address;
  if (Status status = ParseServerAddress(setting, address, why); !status.ok()) {
    why = std::string(kServerSettingVariable) + " is wrong: " + why;
    return status;
  }
  out = std::move(address);
  return kStatusOk;
}

}  // namespace recmgr
