// A whole file read beneath the engine, the same way from either store: its layout, every meta
// row and its records in id order, and what the offline check asks of the store itself (its own
// integrity, each key's index). The check (offline/check.cc) and the copy read through it;
// nothing here writes. Each store has its own (local/local_rows.h, server/server_rows.h);
// OpenFileRows (stores.h) picks the one of a file.
//
// A server file is read on one snapshot (a read-only transaction), so that what is read hangs
// together while other machines write; a local file is read as it lies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/status.h"

namespace recmgr {

struct FileLayout {
  FileDef def;                   // with each key's supplemental flag from the keys table
  std::vector<int64_t> serials;  // one per key, in key order
  // Every meta row of the file (definition, owner hash and mode, extension, high-water mark,
  // ...), in name order; a store's own marks are not among them.
  std::vector<std::pair<std::string, std::string>> meta;
  bool checksums = true;  // the records carry checksums (format 2)

  // The value of the meta row `name`, if the file has one.
  const std::string* Meta(std::string_view name) const {
    for (const auto& [key, value] : meta) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// What the store says of one key's index.
struct IndexProbe {
  bool present = false;
  // Why the index there is not the key's (not unique as the key says, over another column),
  // "" when it is.
  std::string mismatch;
  uint64_t entries = 0;  // read only for an index that is present and the key's
};

class FileRows {
 public:
  virtual ~FileRows() = default;

  const FileLayout& layout() const { return layout_; }
  // Moves to the next record: 0 on one, 9 past the last, or a failure (`why` says what).
  virtual Status Next() = 0;
  virtual int64_t id() const = 0;
  virtual std::span<const uint8_t> data() const = 0;
  // The stored checksum, none where the row has none.
  virtual std::optional<int64_t> checksum() const = 0;
  // The stored column of key `key` (in key order), none where it is NULL.
  virtual std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const = 0;
  // The index of key `key` (in key order), once every record was read: 0, or a failure.
  virtual Status ProbeIndex(std::size_t key, IndexProbe& out) = 0;
  const std::string& why() const { return why_; }

 protected:
  FileLayout layout_;
  std::string why_;
};

}  // namespace recmgr
