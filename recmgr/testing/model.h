// A plain in-memory model of the record manager's rules for one file, open through one or
// more handles of one process, for differential tests: the same calls go to the real record
// manager and to this model, and every outcome must agree.
//
// It holds the records by position, each key as an ordered list of entries (sortable value,
// then insertion order among duplicates), and each handle's current position: a record (or
// none), the key path it was reached on (or physical), and that record's place on the path,
// kept after the record is deleted (by this handle or another) so that next and previous
// continue from there.
//
// Record positions are the model's own (1, 2, 3 ... in insertion order); a test maps them to
// the record manager's.
//
// The model orders key values with the engine's own encoding (recmgr/key_codec.h): the
// differential test checks positioning, duplicates, currency and statuses, not the encoding.
// The property tests of key_codec_test.cc check that the encoding sorts as each key type says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"

namespace recmgr::testing {

// Where an updated record whose key value changes stands among its new duplicates: by when
// the record was inserted, or at their end (the entry is new).
enum class UpdatedDuplicates { kByRecordInsertion, kAtTheEnd };

class Model {
 public:
  explicit Model(FileDef def, UpdatedDuplicates updated = UpdatedDuplicates::kByRecordInsertion,
                 std::size_t handles = 1);

  // One call as BTRV makes it on the open file: returns the status, and writes into `data`,
  // `dataLen` and `key` as the record manager would. Handles codes 2-13 (+50 key only on
  // 5-13), 22, 23, 24, 33, 34, 35, and 19-21 (transactions without locks; the position after
  // an abort is left undefined here: it is lost).
  int16_t Call(int16_t op, std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
               uint8_t keyNum) {
    return Call(0, op, data, dataLen, key, keyNum);
  }
  // The same through handle `handle` (0 to handles - 1). A transaction is the process's: it
  // covers every handle, and an abort loses every handle's position.
  int16_t Call(std::size_t handle, int16_t op, std::span<uint8_t> data, int16_t& dataLen,
               std::span<uint8_t> key, uint8_t keyNum);

  // Close and open again: the records stay, the handle's position is lost.
  void Reopen(std::size_t handle = 0);
  bool InTransaction() const { return transaction_.has_value(); }

  const FileDef& Definition() const { return def_; }
  std::size_t RecordCount() const { return state_.records.size(); }
  // Positions of the records, in order.
  std::vector<uint32_t> Positions() const;
  const std::vector<uint8_t>* Record(uint32_t position) const;
  // The position of the current record, when there is one and it is not deleted.
  std::optional<uint32_t> CurrentPosition(std::size_t handle = 0) const;
  // The key path of the position: a key number, kPhysical after a step, none without one.
  std::optional<int> Path(std::size_t handle = 0) const;
  static constexpr int kPhysical = -1;

 private:
  struct Entry {
    std::string sortable;
    uint64_t seq;  // insertion order among equal values
    uint32_t position;
    auto operator<=>(const Entry&) const = default;
  };

  struct Stored {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> seq;  // per key: when the record took its present value there
  };

  struct Currency {
    bool valid = false;
    int path = kPhysical;
    uint32_t position = 0;
    Entry place;  // the record's place on `path`, also once it is deleted
    bool deleted = false;
  };

  struct State {
    std::map<uint32_t, Stored> records;
    std::vector<std::set<Entry>> indexes;
    uint32_t nextPosition = 1;
    uint64_t nextSeq = 1;
  };

  int16_t Get(int16_t op, std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
              uint8_t keyNum, bool keyOnly);
  int16_t Insert(std::span<uint8_t> data, int16_t dataLen, std::span<uint8_t> key, uint8_t keyNum);
  int16_t Update(std::span<uint8_t> data, int16_t dataLen, std::span<uint8_t> key, uint8_t keyNum);
  int16_t Delete();
  // What an insert and an update check of the buffers and key number: 0 or the refusal.
  int16_t WriteRefused(int16_t dataLen, std::span<uint8_t> key, uint8_t keyNum) const;
  // The written record becomes the current one on `keyNum`, its key value handed back.
  void BecomeCurrentAfterWrite(uint32_t position, std::span<uint8_t> key, uint8_t keyNum);
  int16_t Step(int16_t op, std::span<uint8_t> data, int16_t& dataLen);
  int16_t GetPosition(std::span<uint8_t> data, int16_t& dataLen);
  int16_t GetDirect(std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
                    uint8_t keyNum);

  Entry EntryOf(std::size_t k, uint32_t position) const;
  bool InIndex(std::size_t k, const std::vector<uint8_t>& record) const;
  // The unique key that `record` would break (as record `self`), if any.
  bool BreaksUniqueKey(const std::vector<uint8_t>& record, std::optional<uint32_t> self) const;
  void AddEntries(uint32_t position);
  void RemoveEntries(uint32_t position);
  void SetCurrent(int path, uint32_t position);
  // Copies the record into the data buffer (and its key value on `keyNum` into the key buffer).
  void Deliver(uint32_t position, std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
               int keyNum, bool keyOnly) const;

  std::string Sortable(std::size_t k, std::span<const uint8_t> value) const;

  FileDef def_;
  UpdatedDuplicates updated_;
  State state_;
  std::vector<Currency> handles_;
  std::size_t active_ = 0;  // the handle of the call in progress
  Currency& Cur() { return handles_[active_]; }
  std::optional<State> transaction_;  // the state at begin, while a transaction is active
};

}  // namespace recmgr::testing
