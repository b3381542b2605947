#include "recmgr/server/server_address.h"

#include <cstdlib>
#include <vector>

namespace recmgr {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Printable ASCII without the characters that quote, escape or separate in a connection text.
bool IsValueChar(char c) {
  return c > ' ' && c < 0x7f && c != '\'' && c != '"' && c != '\\' && c != '=';
}

Status Refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return kStatusNotOurFile;
}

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
  for (char c : text.substr(0, kShownLength)) shown += (c >= ' ' && c < 0x7f) ? c : '?';
  if (text.size() > kShownLength) shown += "...";
  return shown;
}

// Whether `value` is a port in decimal (1 to 65535, no leading zero).
bool IsPort(std::string_view value) {
  if (value.empty() || value.size() > 5 || value[0] == '0') return false;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

// The pieces of a comma list; an empty piece stays, to be refused.
std::vector<std::string_view> Pieces(std::string_view list) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (true) {
    const size_t comma = list.find(',', at);
    pieces.push_back(list.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (comma == std::string_view::npos) return pieces;
    at = comma + 1;
  }
}

// What a keyword's value must be, beyond printable characters of bounded length: an empty
// `why` accepts it.
using Check = void (*)(std::string_view value, long min, long max, std::string& why);

void AnyName(std::string_view, long, long, std::string&) {}

void HostList(std::string_view value, long, long, std::string& why) {
  const std::vector<std::string_view> hosts = Pieces(value);
  if (hosts.size() > kMaxHosts) why = "names more than " + std::to_string(kMaxHosts) + " hosts";
  for (std::string_view host : hosts) {
    if (host.empty()) why = "has an empty host in its list";
  }
}

void PortList(std::string_view value, long, long, std::string& why) {
  for (std::string_view port : Pieces(value)) {
    if (!IsPort(port)) why = "must be a number from 1 to 65535, or a comma list of them";
  }
}

void SessionAttrs(std::string_view value, long, long, std::string& why) {
  static constexpr std::string_view kChoices[] = {"any",     "read-write", "read-only",
                                                  "primary", "standby",    "prefer-standby"};
  for (std::string_view choice : kChoices) {
    if (value == choice) return;
  }
  why = "must be any, read-write, read-only, primary, standby or prefer-standby";
}

void Number(std::string_view value, long min, long max, std::string& why) {
  long number = 0;
  bool ok = !value.empty() && value.size() <= 9 && value[0] != '0';
  for (char c : value) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) number = number * 10 + (c - '0');
  }
  if (!ok || number < min || number > max) {
    why = "must be a number from " + std::to_string(min) + " to " + std::to_string(max);
  }
}

// Every keyword the grammar accepts, in the order of the canonical text.
struct Keyword {
  std::string_view name;
  std::string ServerAddress::*field;
  size_t limit;
  Check check;
  long min = 0, max = 0;
};
const Keyword kKeywords[] = {
    {"host", &ServerAddress::host, kMaxHostLength, HostList},
    {"port", &ServerAddress::port, 6 * kMaxHosts, PortList},
    {"dbname", &ServerAddress::dbname, kMaxNameLength, AnyName},
    {"user", &ServerAddress::user, kMaxNameLength, AnyName},
    {"target_session_attrs", &ServerAddress::targetSessionAttrs, 16, SessionAttrs},
    {"connect_timeout", &ServerAddress::connectTimeout, 9, Number, 2, 600},
    {"keepalives_idle", &ServerAddress::keepalivesIdle, 9, Number, 1, 7200},
    {"keepalives_interval", &ServerAddress::keepalivesInterval, 9, Number, 1, 600},
    {"keepalives_count", &ServerAddress::keepalivesCount, 9, Number, 1, 100},
    {"tcp_user_timeout", &ServerAddress::tcpUserTimeout, 9, Number, 1000, 3600000},
};

}  // namespace

Status ParseServerAddress(std::string_view text, ServerAddress& out, std::string& why) {
  if (text.size() > kMaxServerAddressText) {
    return Refuse(why, "the server setting is longer than " +
                           std::to_string(kMaxServerAddressText) + " characters");
  }
  ServerAddress parsed;
  bool seen[std::size(kKeywords)] = {};
  size_t at = 0;
  while (true) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string_view pair = text.substr(at, end - at);
    at = end;

    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return Refuse(why, "expected keyword=value in the server setting");
    }
    const std::string_view keyword = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (Lowered(keyword) == "password") {
      return Refuse(why,
                    "the server setting must not hold a password: put it in PGPASSFILE or "
                    "~/.pgpass");
    }
    size_t k = 0;
    while (k < std::size(kKeywords) && kKeywords[k].name != keyword) ++k;
    if (k == std::size(kKeywords)) {
      return Refuse(why, "unknown keyword '" + Shown(keyword) + "' in the server setting");
    }
    const Keyword& entry = kKeywords[k];
    const std::string name(keyword);
    if (seen[k]) return Refuse(why, name + " given twice in the server setting");
    seen[k] = true;
    if (value.empty()) return Refuse(why, name + " has no value");
    if (value.size() > entry.limit) {
      return Refuse(why, name + " is longer than " + std::to_string(entry.limit) + " characters");
    }
    for (char c : value) {
      if (!IsValueChar(c)) {
        return Refuse(why, name +
                               " holds a character other than printable ASCII without quotes, "
                               "backslashes or '='");
      }
    }
    std::string wrong;
    entry.check(value, entry.min, entry.max, wrong);
    if (!wrong.empty()) return Refuse(why, name + " " + wrong);
    parsed.*entry.field = value;
  }
  if (!seen[0]) return Refuse(why, "the server setting names no host");
  if (!seen[2]) return Refuse(why, "the server setting names no dbname");
  const size_t ports = Pieces(parsed.port).size();
  if (ports != 1 && ports != Pieces(parsed.host).size()) {
    return Refuse(why, "port names " + std::to_string(ports) +
                           " ports for a different number of hosts: give one, or one per host");
  }
  out = std::move(parsed);
  return kStatusOk;
}

std::string ServerAddressText(const ServerAddress& address) {
  std::string text;
  for (const Keyword& entry : kKeywords) {
    const std::string& value = address.*entry.field;
    if (value.empty()) continue;
    if (!text.empty()) text += ' ';
    text += std::string(entry.name) + "=" + value;
  }
  return text;
}

std::string TargetSessionAttrsOf(const ServerAddress& address) {
  if (!address.targetSessionAttrs.empty()) return address.targetSessionAttrs;
  return Pieces(address.host).size() > 1 ? "read-write" : "";
}

Status ServerAddressFromEnvironment(std::optional<ServerAddress>& out, std::string& why) {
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
