#include "recmgr/server/server_address.h"

#include <cstdlib>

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

// `value` when it is a port in decimal (1 to 65535, no leading zero), else empty.
std::string ValidPort(std::string_view value) {
  if (value.empty() || value.size() > 5 || value[0] == '0') return {};
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return {};
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 65535) return {};
  return std::string(value);
}

}  // namespace

Status ParseServerAddress(std::string_view text, ServerAddress& out, std::string& why) {
  if (text.size() > kMaxServerAddressText) {
    return Refuse(why, "the server setting is longer than " +
                           std::to_string(kMaxServerAddressText) + " characters");
  }
  ServerAddress parsed;
  bool seenHost = false, seenPort = false, seenDbname = false, seenUser = false;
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
    std::string* field;
    bool* seen;
    size_t limit = kMaxNameLength;
    if (keyword == "host") {
      field = &parsed.host, seen = &seenHost, limit = kMaxHostLength;
    } else if (keyword == "port") {
      field = &parsed.port, seen = &seenPort;
    } else if (keyword == "dbname") {
      field = &parsed.dbname, seen = &seenDbname;
    } else if (keyword == "user") {
      field = &parsed.user, seen = &seenUser;
    } else if (Lowered(keyword) == "password") {
      return Refuse(why,
                    "the server setting must not hold a password: put it in PGPASSFILE or "
                    "~/.pgpass");
    } else {
      return Refuse(why, "unknown keyword '" + Shown(keyword) + "' in the server setting");
    }
    if (*seen) return Refuse(why, std::string(keyword) + " given twice in the server setting");
    *seen = true;
    if (value.empty()) return Refuse(why, std::string(keyword) + " has no value");
    if (value.size() > limit) {
      return Refuse(
          why, std::string(keyword) + " is longer than " + std::to_string(limit) + " characters");
    }
    for (char c : value) {
      if (!IsValueChar(c)) {
        return Refuse(why, std::string(keyword) +
                               " holds a character other than printable ASCII without quotes, "
                               "backslashes or '='");
      }
    }
    if (field == &parsed.port) {
      parsed.port = ValidPort(value);
      if (parsed.port.empty()) return Refuse(why, "port must be a number from 1 to 65535");
    } else {
      *field = value;
    }
  }
  if (!seenHost) return Refuse(why, "the server setting names no host");
  if (!seenDbname) return Refuse(why, "the server setting names no dbname");
  out = std::move(parsed);
  return kStatusOk;
}

std::string ServerAddressText(const ServerAddress& address) {
  std::string text = "host=" + address.host + " port=" + address.port + " dbname=" + address.dbname;
  if (!address.user.empty()) text += " user=" + address.user;
  return text;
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
