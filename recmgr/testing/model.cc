/*
 * Runs record operations against ordered maps and sets and returns a status for each call. Call
 * selects the handle and dispatches; a get finds an index entry, a step finds a neighbour in the
 * record map, and both finish through SetCurrent and Deliver. Writes make their checks first, so a
 * refused one leaves records, indexes and positions as they were. Index entries are rebuilt from
 * stored bytes and sequence numbers both to insert and to erase them, so they must come out before
 * those change and go back in after. A transaction is a copy of state_ taken at begin and put back
 * by an abort.
 */
#include "recmgr/testing/model.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "recmgr/format/key_codec.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

namespace recmgr::testing {
namespace {

// Bounds for searches among equal values: the counters start at 1 and rise, so 0 sorts ahead of
// real entries and the maximum behind them.
constexpr uint64_t kAfterEverySeq = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kAfterEveryPosition = std::numeric_limits<uint32_t>::max();

// The span does not own its bytes. A temporary string passed here lives only to the end of the
// full expression, so use the result there and do not keep it.
std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Model::Model(FileDef def, UpdatedDuplicates updated, std::size_t handles)
    : def_(std::move(def)), updated_(updated), handles_(handles) {
  // One index per key, empty ones included, because the other methods subscript indexes by key
  // number. The size comes from def_, as def has been moved from.
  state_.indexes.resize(def_.keys.size());
}

int16_t Model::Call(std::size_t handle, int16_t op, std::span<uint8_t> data, int16_t& dataLen,
                    std::span<uint8_t> key, uint8_t keyNum) {
  // Must come before the dispatch: Cur() resolves through active_ in the methods called below.
  active_ = handle;
  if (op >= rmcall::kOpGetEqual + rmcall::kBiasKeyOnly &&
      op <= rmcall::kOpGetLast + rmcall::kBiasKeyOnly) {
    // Removing the bias leaves the plain get code, so 55 runs as 5 with keyOnly set.
    return Get(static_cast<int16_t>(op - rmcall::kBiasKeyOnly), data, dataLen, key, keyNum, true);
  }
  switch (op) {
    case rmcall::kOpInsert:
      return Insert(data, dataLen, key, keyNum);
    case rmcall::kOpUpdate:
      return Update(data, dataLen, key, keyNum);
    case rmcall::kOpDelete:
      return Delete();
    case rmcall::kOpGetEqual:
    case rmcall::kOpGetNext:
    case rmcall::kOpGetPrevious:
    case rmcall::kOpGetGreater:
    case rmcall::kOpGetGreaterOrEqual:
    case rmcall::kOpGetLess:
    case rmcall::kOpGetLessOrEqual:
    case rmcall::kOpGetFirst:
    case rmcall::kOpGetLast:
      return Get(op, data, dataLen, key, keyNum, false);
    case rmcall::kOpBeginTran:
      if (transaction_) return rmcall::kStatusTransactionActive;
      // Copies the records, indexes and counters whole. Later writes go straight into state_,
      // which is why ending the transaction only has to drop this copy.
      transaction_ = state_;
      return rmcall::kStatusOk;
    case rmcall::kOpEndTran:
      if (!transaction_) return rmcall::kStatusNoTransaction;
      transaction_.reset();
      return rmcall::kStatusOk;
    case rmcall::kOpAbortTran: {
      if (!transaction_) return rmcall::kStatusNoTransaction;
      // Positions and duplicate order numbers are never handed out twice.
      const uint32_t nextPosition = state_.nextPosition;
      // With nextPosition 5 at begin, an insert takes 5; after an abort the next insert takes 6,
      // not 5 again.
      const uint64_t nextSeq = state_.nextSeq;
      state_ = std::move(*transaction_);
      // Set after the move, which has just overwritten both counters with their values at begin.
      state_.nextPosition = nextPosition;
      state_.nextSeq = nextSeq;
      // Moving out of the optional leaves it engaged, so without the reset a transaction would
      // still count as active.
      transaction_.reset();
      // Handles are outside State and so are not restored; one might name a record that the abort
      // has removed.
      for (Currency& c : handles_) c = Currency{};
      return rmcall::kStatusOk;
    }
    case rmcall::kOpGetPosition:
      return GetPosition(data, dataLen);
    case rmcall::kOpGetDirect:
      return GetDirect(data, dataLen, key, keyNum);
    case rmcall::kOpStepNext:
    case rmcall::kOpStepFirst:
    case rmcall::kOpStepLast:
    case rmcall::kOpStepPrevious:
      return Step(op, data, dataLen);
    default:
      return rmcall::kStatusInvalidOperation;
  }
}

void Model::Reopen(std::size_t handle) {
  handles_[handle] = Currency{};
}

std::vector<uint32_t> Model::Positions() const {
  std::vector<uint32_t> out;
  for (const auto& [position, stored] : state_.records) out.push_back(position);
  return out;
}

// The pointer leads into the live map: an update changes the bytes behind it, and a delete or an
// abort leaves it dangling. Null when no record has that position.
const std::vector<uint8_t>* Model::Record(uint32_t position) const {
  const auto it = state_.records.find(position);
  return it == state_.records.end() ? nullptr : &it->second.bytes;
}

std::optional<uint32_t> Model::CurrentPosition(std::size_t handle) const {
  const Currency& c = handles_[handle];
  if (!c.valid || c.deleted) return std::nullopt;
  return c.position;
}

// Unlike CurrentPosition, this still answers once the record is deleted, since the place on the
// path outlives it.
std::optional<int> Model::Path(std::size_t handle) const {
  if (!handles_[handle].valid) return std::nullopt;
  return handles_[handle].path;
}

std::string Model::Sortable(std::size_t k, std::span<const uint8_t> value) const {
  return SortableKey(def_, def_.keys[k], value);
}

// Reads the record as it is stored now, so the result matches an entry in the index only while
// bytes and seq are those it was added with. The record must exist: at() throws otherwise.
Model::Entry Model::EntryOf(std::size_t k, uint32_t position) const {
  const Stored& stored = state_.records.at(position);
  return Entry{Sortable(k, View(KeyValue(def_.keys[k], stored.bytes))), stored.seq[k], position};
}

bool Model::InIndex(std::size_t k, const std::vector<uint8_t>& record) const {
  return !IsNullKey(def_.keys[k], record);
}

// Keys that allow duplicates and keys whose value is null in the record are skipped. With `self`
// empty, each equal entry counts as a clash; with it set, the record's own entry is passed over,
// so an update that keeps its unique value is not refused.
bool Model::BreaksUniqueKey(const std::vector<uint8_t>& record,
                            std::optional<uint32_t> self) const {
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    if (def_.keys[k].duplicates || !InIndex(k, record)) continue;
    const std::string value = Sortable(k, View(KeyValue(def_.keys[k], record)));
    const auto& index = state_.indexes[k];
    for (auto it = index.lower_bound(Entry{value, 0, 0});
         it != index.end() && it->sortable == value; ++it) {
      if (it->position != self) return true;
    }
  }
  return false;
}

void Model::AddEntries(uint32_t position) {
  const Stored& stored = state_.records.at(position);
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    if (InIndex(k, stored.bytes)) state_.indexes[k].insert(EntryOf(k, position));
  }
}

// Call this before changing the record's bytes or seq: erase looks for the entry rebuilt from
// them, and would find nothing and leave the old one behind.
void Model::RemoveEntries(uint32_t position) {
  const Stored& stored = state_.records.at(position);
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    if (InIndex(k, stored.bytes)) state_.indexes[k].erase(EntryOf(k, position));
  }
}

void Model::SetCurrent(int path, uint32_t position) {
  Cur().valid = true;
  Cur().deleted = false;
  Cur().path = path;
  Cur().position = position;
  // The physical place is a filler, as key-order moves refuse that path before reading it. On a
  // key path the place is computed even if the record's value is null and has no index entry, so
  // next and previous can still start from where it would stand.
  Cur().place = path == kPhysical ? Entry{"", 0, position}
                                  : EntryOf(static_cast<std::size_t>(path), position);
}

// Copies without checking sizes: callers must have compared the buffers with the record and key
// lengths first. Key-only calls leave data and dataLen untouched, and key bytes beyond the key's
// length stay as they were.
void Model::Deliver(uint32_t position, std::span<uint8_t> data, int16_t& dataLen,
                    std::span<uint8_t> key, int keyNum, bool keyOnly) const {
  const std::vector<uint8_t>& bytes = state_.records.at(position).bytes;
  if (!keyOnly) {
    std::copy(bytes.begin(), bytes.end(), data.begin());
    dataLen = static_cast<int16_t>(bytes.size());
  }
  if (keyNum != kPhysical) {
    const std::string value = KeyValue(def_.keys[static_cast<std::size_t>(keyNum)], bytes);
    std::copy(value.begin(), value.end(), key.begin());
  }
}

// The order of the checks decides which status a call with several faults gets: key number, then
// data length, then key buffer. A get that fails returns before SetCurrent, so the handle stays
// where it was.
int16_t Model::Get(int16_t op, std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
                   uint8_t keyNum, bool keyOnly) {
  if (keyNum >= def_.keys.size()) return rmcall::kStatusInvalidKeyNumber;
  const KeyDef& keyDef = def_.keys[keyNum];
  if (!keyOnly && dataLen < def_.recordLength) return rmcall::kStatusDataLengthWrong;
  if (key.size() < keyDef.length) return rmcall::kStatusKeyBufferTooShort;

  const auto& index = state_.indexes[keyNum];
  std::set<Entry>::const_iterator it;
  if (op == rmcall::kOpGetNext || op == rmcall::kOpGetPrevious) {
    // After a step there is no place in key order to continue from, and a place on one key says
    // nothing about another.
    if (!Cur().valid || Cur().path == kPhysical) return rmcall::kStatusInvalidPositioning;
    if (Cur().path != keyNum) return rmcall::kStatusDifferentKeyNumber;
    // On a unique key the place is its value alone: a record given that value after the one
    // here was deleted stands where it stood, not after it.
    Entry place = Cur().place;
    if (!keyDef.duplicates) {
      // Say value K was at sequence 4, was deleted and was inserted again at sequence 9. From {K,
      // 4, 4} next would return the new record; from the raised place it goes on to the first
      // value above K.
      place.seq = op == rmcall::kOpGetNext ? kAfterEverySeq : 0;
      place.position = op == rmcall::kOpGetNext ? kAfterEveryPosition : 0;
    }
    if (op == rmcall::kOpGetNext) {
      // Works whether or not the entry still exists: with duplicates at sequences 1, 2 and 3 and
      // the current one, 2, deleted, next lands on 3.
      it = index.upper_bound(place);
      if (it == index.end()) return rmcall::kStatusEndOfFile;
    } else {
      // Finds the current entry, or the one that followed it if it is gone; the entry before
      // either is the previous one.
      it = index.lower_bound(place);
      if (it == index.begin()) return rmcall::kStatusEndOfFile;
      --it;
    }
  } else if (op == rmcall::kOpGetFirst || op == rmcall::kOpGetLast) {
    if (index.empty()) return rmcall::kStatusEndOfFile;
    it = op == rmcall::kOpGetFirst ? index.begin() : std::prev(index.end());
  } else {
    // Only the key's own length is read; a longer buffer's remaining bytes do not take part in the
    // search.
    const std::string value = Sortable(keyNum, key.first(keyDef.length));
    const Entry before{value, 0, 0};                                // ahead of every equal entry
    const Entry after{value, kAfterEverySeq, kAfterEveryPosition};  // behind every equal entry
    switch (op) {
      case rmcall::kOpGetEqual:
        it = index.lower_bound(before);
        if (it == index.end() || it->sortable != value) return rmcall::kStatusKeyNotFound;
        break;
      case rmcall::kOpGetGreater:
      case rmcall::kOpGetGreaterOrEqual:
        it = op == rmcall::kOpGetGreater ? index.upper_bound(after) : index.lower_bound(before);
        if (it == index.end()) return rmcall::kStatusEndOfFile;
        break;
      default:  // get less, less or equal: the last entry below the bound
        // With values 10, 20, 20, 30 and a search for 20, get less finds the first 20 and steps
        // back to 10, while less or equal finds 30 and steps back to the last 20.
        it = op == rmcall::kOpGetLess ? index.lower_bound(before) : index.upper_bound(after);
        if (it == index.begin()) return rmcall::kStatusEndOfFile;
        --it;
        break;
    }
  }
  const uint32_t position = it->position;
  SetCurrent(keyNum, position);
  Deliver(position, data, dataLen, key, keyNum, keyOnly);
  return rmcall::kStatusOk;
}

// Writes need the exact record length, whereas reads accept a longer buffer. This keeps the stored
// records at one length, which Deliver relies on.
int16_t Model::WriteRefused(int16_t dataLen, std::span<uint8_t> key, uint8_t keyNum) const {
  if (dataLen != def_.recordLength) return rmcall::kStatusDataLengthWrong;
  if (keyNum >= def_.keys.size()) return rmcall::kStatusInvalidKeyNumber;
  if (key.size() < def_.keys[keyNum].length) return rmcall::kStatusKeyBufferTooShort;
  return rmcall::kStatusOk;
}

void Model::BecomeCurrentAfterWrite(uint32_t position, std::span<uint8_t> key, uint8_t keyNum) {
  SetCurrent(keyNum, position);
  std::span<uint8_t> noData;
  int16_t unused = 0;
  // Key only, so the empty data span is never written to.
  Deliver(position, noData, unused, key, keyNum, true);
}

// A refused insert returns before the counters move, so it uses up neither a position nor a
// sequence number.
int16_t Model::Insert(std::span<uint8_t> data, int16_t dataLen, std::span<uint8_t> key,
                      uint8_t keyNum) {
  if (const int16_t refused = WriteRefused(dataLen, key, keyNum); refused != rmcall::kStatusOk)
    return refused;
  std::vector<uint8_t> record(data.begin(), data.begin() + dataLen);
  if (BreaksUniqueKey(record, std::nullopt)) return rmcall::kStatusDuplicateKey;

  const uint32_t position = state_.nextPosition++;
  // One sequence number is shared by the record's keys: with two keys and nextSeq 7, seq becomes
  // {7, 7} and nextSeq 8.
  Stored stored{std::move(record), std::vector<uint64_t>(def_.keys.size(), state_.nextSeq++)};
  state_.records.emplace(position, std::move(stored));
  AddEntries(position);
  BecomeCurrentAfterWrite(position, key, keyNum);
  return rmcall::kStatusOk;
}

// The handle's position is checked before the buffers, so a call with no current record gets the
// positioning status whatever else is wrong.
int16_t Model::Update(std::span<uint8_t> data, int16_t dataLen, std::span<uint8_t> key,
                      uint8_t keyNum) {
  if (!Cur().valid || Cur().deleted) return rmcall::kStatusInvalidPositioning;
  if (const int16_t refused = WriteRefused(dataLen, key, keyNum); refused != rmcall::kStatusOk)
    return refused;

  const uint32_t position = Cur().position;
  const std::vector<uint8_t> before = state_.records.at(position).bytes;
  std::vector<uint8_t> after(data.begin(), data.begin() + dataLen);
  for (const KeyDef& k : def_.keys) {
    // Compares the raw key bytes for each key, not only keyNum. Whether an entry moves is decided
    // further down by the sortable form instead.
    if (!k.modifiable && KeyValue(k, before) != KeyValue(k, after))
      return rmcall::kStatusKeyNotModifiable;
  }
  if (BreaksUniqueKey(after, position)) return rmcall::kStatusDuplicateKey;

  // Has to precede the changes to seq and bytes below, from which the old entries are rebuilt for
  // erasing.
  RemoveEntries(position);
  Stored& stored = state_.records.at(position);
  // Suppose the record with sequence 2 changes to a value held by sequences 1 and 3. By record
  // insertion it keeps 2 and lands between them; at the end it takes a new number, say 4, and
  // follows 3. Each key that moves draws its own number.
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    if (updated_ == UpdatedDuplicates::kByRecordInsertion) break;
    // An entry whose value moves joins the end of its new duplicates; one that stays keeps
    // its place.
    const bool moves = InIndex(k, before) != InIndex(k, after) ||
                       Sortable(k, View(KeyValue(def_.keys[k], before))) !=
                           Sortable(k, View(KeyValue(def_.keys[k], after)));
    if (moves) stored.seq[k] = state_.nextSeq++;
  }
  stored.bytes = std::move(after);
  AddEntries(position);
  BecomeCurrentAfterWrite(position, key, keyNum);
  return rmcall::kStatusOk;
}

int16_t Model::Delete() {
  if (!Cur().valid || Cur().deleted) return rmcall::kStatusInvalidPositioning;
  const uint32_t position = Cur().position;
  // The entries go first, because rebuilding them needs the record that the next line erases.
  RemoveEntries(position);
  state_.records.erase(position);
  // Every handle on the record keeps its place.
  for (Currency& c : handles_) {
    // Matches by position whatever path the handle is on. Since positions are not reused, the mark
    // cannot come to apply to a later record.
    if (c.valid && c.position == position) c.deleted = true;
  }
  return rmcall::kStatusOk;
}

// Moves by position number, so it can start from a handle placed through a key as well as from one
// placed by a step.
int16_t Model::Step(int16_t op, std::span<uint8_t> data, int16_t& dataLen) {
  if (dataLen < def_.recordLength) return rmcall::kStatusDataLengthWrong;
  const auto& records = state_.records;
  std::map<uint32_t, Stored>::const_iterator it;
  switch (op) {
    case rmcall::kOpStepFirst:
    case rmcall::kOpStepLast:
      if (records.empty()) return rmcall::kStatusEndOfFile;
      it = op == rmcall::kOpStepFirst ? records.begin() : std::prev(records.end());
      break;
    case rmcall::kOpStepNext:
      if (!Cur().valid) return rmcall::kStatusInvalidPositioning;
      // The record need not exist any more: with records 1, 2 and 4 left and the current one, 3,
      // deleted, next gives 4 and previous gives 2.
      it = records.upper_bound(Cur().position);
      if (it == records.end()) return rmcall::kStatusEndOfFile;
      break;
    default:  // step previous
      if (!Cur().valid) return rmcall::kStatusInvalidPositioning;
      it = records.lower_bound(Cur().position);
      if (it == records.begin()) return rmcall::kStatusEndOfFile;
      --it;
      break;
  }
  const uint32_t position = it->first;
  // Drops the key path, so next or previous by key is refused until a keyed get, get direct or a
  // write sets one again.
  SetCurrent(kPhysical, position);
  std::span<uint8_t> noKey;
  Deliver(position, data, dataLen, noKey, kPhysical, false);
  return rmcall::kStatusOk;
}

int16_t Model::GetPosition(std::span<uint8_t> data, int16_t& dataLen) {
  if (!Cur().valid || Cur().deleted) return rmcall::kStatusInvalidPositioning;
  if (dataLen < 4) return rmcall::kStatusDataLengthWrong;
  // Lowest byte first, as GetDirect reads it back: position 258 becomes 2, 1, 0, 0. The handle's
  // place and path do not change.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(Cur().position >> (8 * i));
  dataLen = 4;
  return rmcall::kStatusOk;
}

// Also a way to change keys: the record becomes current on keyNum, and next and previous then
// follow that key. Here the data length is checked before the key number, the reverse of Get.
int16_t Model::GetDirect(std::span<uint8_t> data, int16_t& dataLen, std::span<uint8_t> key,
                         uint8_t keyNum) {
  if (dataLen < def_.recordLength) return rmcall::kStatusDataLengthWrong;
  if (keyNum >= def_.keys.size()) return rmcall::kStatusInvalidKeyNumber;
  if (key.size() < def_.keys[keyNum].length) return rmcall::kStatusKeyBufferTooShort;
  // The buffer carries the position in and the record out, so the position must be read before
  // Deliver overwrites it.
  const auto position = rmcall::ReadLittle<uint32_t>(data);
  if (!state_.records.contains(position)) return rmcall::kStatusInvalidRecordPosition;
  SetCurrent(keyNum, position);
  Deliver(position, data, dataLen, key, keyNum, false);
  return rmcall::kStatusOk;
}

}  // namespace recmgr::testing
