#include "recmgr/format/file_format.h"

#include <charconv>

namespace recmgr {

namespace catalog {

std::string KeyColumnName(int64_t serial) {
  return "k" + std::to_string(serial);
}

std::string KeyIndexName(int64_t serial) {
  return "key" + std::to_string(serial);
}

}  // namespace catalog

Status ParseDeferredIndexes(std::string_view text, std::vector<int64_t>& out) {
  out.clear();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    int64_t serial = 0;
    const auto [stop, error] = std::from_chars(at, end, serial);
    if (error != std::errc() || serial < 0 || (stop != end && *stop != ' ')) {
      return kStatusIoError;
    }
    out.push_back(serial);
    at = stop == end ? end : stop + 1;
  }
  return kStatusOk;
}

}  // namespace recmgr
