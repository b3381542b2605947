/*
 * Forms the names and texts a file's tables hold, and checks the deferred-index list and the keys
 * table when they are read back. Both checks clear their output list first and stop at the first
 * mismatch, so after a failure it may hold part of the result.
 */
#include "recmgr/format/file_format.h"

#include <algorithm>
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
    // A number must end at the text's end or at one blank. "3 7" gives 3 and 7; a second blank
    // between them fails, since from_chars skips no white space.
    if (error != std::errc() || serial < 0 || (stop != end && *stop != ' ')) {
      return kStatusIoError;
    }
    out.push_back(serial);
    at = stop == end ? end : stop + 1;
  }
  return kStatusOk;
}

std::string FormatVersionText() {
  return std::to_string(kFormatVersion);
}

Status ReconcileKeys(const std::vector<KeyRow>& rows, FileDef& def, std::vector<int64_t>& serials,
                     std::string* why) {
  serials.clear();
  for (const KeyRow& row : rows) {
    // The number of serials accepted so far is also the key number due next.
    if (row.keyNumber != static_cast<int64_t>(serials.size()) ||
        serials.size() >= def.keys.size() || !row.serial || *row.serial < 0 ||
        std::find(serials.begin(), serials.end(), *row.serial) != serials.end()) {
      if (why != nullptr) *why = "the keys table does not match the definition's keys";
      return kStatusIoError;
    }
    def.keys[serials.size()].supplemental = row.supplemental;
    serials.push_back(*row.serial);
  }
  if (serials.size() != def.keys.size()) {
    if (why != nullptr) {
      *why = "the keys table names " + std::to_string(serials.size()) + " keys, the definition " +
             std::to_string(def.keys.size());
    }
    return kStatusIoError;
  }
  return kStatusOk;
}

}  // namespace recmgr
