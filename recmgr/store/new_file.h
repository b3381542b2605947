// A new file written beneath the engine, the same way on either store: made under a name of its
// own (a hidden file beside its place, or a fresh table set on a server), filled, its indexes
// built, and only then put in place whole, so that one that fails anywhere leaves nothing
// behind. Each store has one writer (local/local_new_file.h, server/server_new_file.h): a create
// writes an empty file through it, a copy every record of its source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recmgr/format/status.h"
#include "recmgr/store/file_rows.h"

namespace recmgr {

class NewFileWriter {
 public:
  virtual ~NewFileWriter() = default;
  // Makes the empty tables of `layout` with its meta rows and its keys.
  virtual Status Begin(const FileLayout& layout) = 0;
  // One record, with its key columns (present[k] false for a NULL one) and checksum.
  virtual Status Add(int64_t id, std::span<const uint8_t> data,
                     const std::vector<std::string>& columns, const std::vector<bool>& present,
                     int64_t checksum) = 0;
  // Builds every index and commits: the new file is whole, under its own name.
  virtual Status Finish() = 0;
  // The new file's rows, read back (`checkStorage` as OpenFileRows says).
  virtual Status ReadBack(std::unique_ptr<FileRows>& out, bool checkStorage) = 0;
  // Puts the new file in place under `path` (what was there is replaced).
  virtual Status PlaceAt(const std::string& path) = 0;
  // What the file will say of its store once in place (as FileStoreText says it).
  virtual std::string StoreText() const = 0;
  // What the last failure was, on one line.
  const std::string& why() const { return why_; }

 protected:
  std::string why_;
};

// The layout of a new, empty file for `def`: its key serials are its key numbers, and its meta
// rows the definition and the next key serial.
FileLayout NewFileLayout(const FileDef& def);

}  // namespace recmgr
