// Differential test: long seeded random sequences of record operations go through BTRV to the
// real record manager and to the in-memory model, and every outcome (status, data buffer, data
// length, key buffer, current position) must agree after every operation.
//
// Reproduce a failure with MODEL_SEED=<seed> (and MODEL_STEPS=<n> for a longer run);
// MODEL_TRACE=1 prints every call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/key_codec.h"
#include "recmgr/resident.h"
#include "recmgr/testing/definition_builder.h"
#include "recmgr/testing/model.h"
#include "recmgr/testing/store_kind.h"
#include "recmgr/testing/temp_dir.h"
#include "rmcall/btrv.h"

namespace recmgr {
namespace {

using testing::DefinitionBuilder;
using testing::Model;

constexpr uint16_t kRecordLength = 40;
// Eight bytes longer than a record. Same compares the whole buffer, so a byte written past the
// record on one side only shows up as a difference.
constexpr std::size_t kDataBufferSize = kRecordLength + 8;
constexpr std::size_t kKeyBufferSize = 32;
// Both sides start from the same fill, so a byte that one writes and the other leaves alone is
// caught. Data and key have different fills, which tells them apart in a dump.
constexpr uint8_t kDataFill = 0xDD;
constexpr uint8_t kKeyFill = 0xEE;

// Record layout (offsets from 0) and the keys over it:
//   0-3   key 0: unique string, not modifiable
//   4-5   key 1: string with many duplicates
//   6-7   key 2: unsigned binary, descending, duplicates
//   8-11  key 3: unique, case-insensitive
//   12-13 key 4: signed 16-bit integer, duplicates
//   14, 15, 0-1  key 5: string + descending signed byte + string, duplicates
//   18-20 key 6: unique null key (three blanks leave a record out)
//   the rest: payload
std::vector<uint8_t> TestDefinition() {
  // kDup carries kKeyModifiable as well, so key 0, with flags 0, is the one key that an update may
  // not change. Segment positions below count from 1, the layout above from 0: Segment(9, 4, ...)
  // is bytes 8-11.
  constexpr uint16_t kMod = kKeyModifiable, kDup = kKeyDuplicates | kKeyModifiable;
  return DefinitionBuilder(kRecordLength, 1024)
      .Segment(1, 4, 0)
      .Segment(5, 2, kDup)
      .Segment(7, 2, kDup | kKeyExtendedType | kKeyDescending, KeyType::kUnsigned)
      .Segment(9, 4, kMod | kKeyCaseInsensitive)
      .Segment(13, 2, kDup | kKeyExtendedType, KeyType::kInteger)
      .Segment(15, 1, kDup | kKeySegmented)
      .Segment(16, 1, kDup | kKeySegmented | kKeyExtendedType | kKeyDescending, KeyType::kInteger)
      .Segment(1, 2, kDup)
      .Segment(19, 3, kMod | kKeyNull, 0, ' ')
      .Bytes();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Low byte first; `b` must hold at least four bytes. The top byte is widened to unsigned before
// the shift, since 0x80 << 24 does not fit an int.
uint32_t Read32(const std::vector<uint8_t>& b) {
  return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24));
}

// Overwrites the first four bytes, low byte first, and leaves the rest, so the fill behind a
// position stays comparable.
void Write32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The input of one operation. `dataLen` is the length told to the record manager and may differ
// from data.size(), as when 39 is given with a 48-byte buffer. Same copies the buffers, so one
// Call can be issued again unchanged.
struct Call {
  int16_t op = 0;
  std::vector<uint8_t> data;
  int16_t dataLen = 0;
  std::vector<uint8_t> key;
  uint8_t keyNum = 0;
};

// What one side made of a call. It starts as a copy of the call's buffers and is then written in
// place.
struct Outcome {
  int16_t status = 0;
  std::vector<uint8_t> data;
  int16_t dataLen = 0;
  std::vector<uint8_t> key;
};

// Drives one file through both sides. The order is Start, Run, Finish. Every random choice comes
// from rng_, so adding, removing or reordering a draw changes what a given seed does from there
// on. The methods work on the handle in handle_, which several of them move.
class Differential {
 public:
  Differential(uint64_t seed, bool transactions, std::size_t handles)
      : seed_(seed), rng_(seed), transactions_(transactions), pos_(handles) {
    // The model is built from the parsed definition, so parsing has to come first; model_ is an
    // optional for that reason.
    EXPECT_EQ(ParseFileDefinition(TestDefinition(), def_), kStatusOk);
    model_.emplace(def_, testing::UpdatedDuplicates::kByRecordInsertion, handles);
  }

  // Creates and opens the file in `dir`; false (with a failure recorded) if that fails.
  bool Start(const std::filesystem::path& dir) {
    path_ = (dir / "MODEL.DAT").string();
    std::vector<uint8_t> definition = TestDefinition();
    int16_t status = 0;
    int16_t len = static_cast<int16_t>(definition.size());
    std::vector<uint8_t> name = NameBuffer();
    // Create gets a position block of its own, because those in pos_ have no bytes until Open
    // sizes them.
    std::vector<uint8_t> pos(rmcall::kPosBlockSize, ' ');
    BTRV(rmcall::kOpCreate, status, rmcall::PosBlockView(pos.data(), pos.size()), definition, len,
         name, 0);
    if (status != 0) {
      ADD_FAILURE() << "create answered " << status;
      return false;
    }
    // Open works on handle_, so the member itself is the loop variable here and in Finish.
    for (handle_ = 0; handle_ < pos_.size(); ++handle_) {
      if (!Open()) return false;
    }
    handle_ = 0;
    return true;
  }

  bool Finish() {
    // A transaction may still be running when the steps run out. It has to end first, because a
    // file with uncommitted changes does not close.
    if (model_->InTransaction() &&
        !Same(Call{rmcall::kOpEndTran, {}, 0, {}, 0}, "end before close")) {
      return false;
    }
    for (handle_ = 0; handle_ < pos_.size(); ++handle_) Close();
    testing::ExpectFileChecks(path_, model_->RecordCount());
    // HasFailure covers the whole test so far, including failures recorded by earlier seeds.
    return !::testing::Test::HasFailure();
  }

  // Runs `steps` random operations; stops at the first disagreement.
  bool Run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      // Picked afresh for each step, since ProbePositions leaves handle_ at 0.
      handle_ = Below(pos_.size());
      if (!RandomOperation()) return false;
      if (!ProbePositions()) return false;
      // The full scan is costly, so it runs after steps 399, 799 and so on: six times in 2500
      // steps, and once more at the end. It runs on handle 0 and moves that handle's place on both
      // sides alike.
      if (step_ % 400 == 399 && !CompareEveryKey()) return false;
    }
    return CompareEveryKey();
  }

 private:
  // --- random values ---
  uint64_t Below(uint64_t n) { return rng_() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

  // The alphabets are kept tiny so that values collide: four letters over four bytes give key 0
  // only 256 values, so duplicates of a unique key turn up often.
  void Fill(std::vector<uint8_t>& r, std::size_t at, std::size_t n, const std::string& alphabet) {
    for (std::size_t i = 0; i < n; ++i)
      r[at + i] = static_cast<uint8_t>(alphabet[Below(alphabet.size())]);
  }

  // Favours values next to byte and sign boundaries, where a wrong comparison shows. 0x8000 is
  // 32768 for the unsigned key 2 but -32768 for the signed key 4, so the same word sorts at
  // opposite sides of 0x7FFF in the two.
  uint16_t EdgyWord() {
    const uint16_t edges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    return Chance(60) ? edges[Below(std::size(edges))] : static_cast<uint16_t>(rng_());
  }

  // Low byte first, so 0x8000 is stored as 00 80.
  void Put16(std::vector<uint8_t>& r, std::size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v & 0xFF);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  }

  // Fields are not key numbers: key 5 is split in two, which makes kF6 the value 7. Mutate relies
  // on kF0 being 0 and on kFieldCount being last.
  enum Field { kF0, kF1, kF2, kF3, kF4, kF5a, kF5b, kF6, kPayload, kFieldCount };

  void Randomise(std::vector<uint8_t>& r, int field) {
    switch (field) {
      case kF0:
        Fill(r, 0, 4, "abcd");
        break;
      case kF1:
        Fill(r, 4, 2, "xy");
        break;
      case kF2:
        Put16(r, 6, EdgyWord());
        break;
      case kF3:
        Fill(r, 8, 4, "aAbBcCdD");
        break;
      case kF4:
        Put16(r, 12, EdgyWord());
        break;
      case kF5a:
        Fill(r, 14, 1, "pq");
        break;
      case kF5b:
        // Keeps the low byte of the word, so 0x80 gives -128 and 0x100 gives 0.
        r[15] = static_cast<uint8_t>(EdgyWord());
        break;
      case kF6:
        // Most records get three blanks and stay out of key 6, which is why many of them can exist
        // although the key is unique. The other alphabet has a blank too, so partly blank values,
        // which do belong in the index, are also made.
        if (Chance(70)) {
          Fill(r, 18, 3, " ");
        } else {
          Fill(r, 18, 3, " abc");
        }
        break;
      default:
        // Bytes 16-17 and 21-39 are the ones no key covers; a change here must leave every index
        // as it was.
        for (std::size_t i = 16; i < 18; ++i) r[i] = static_cast<uint8_t>(rng_());
        for (std::size_t i = 21; i < kRecordLength; ++i) r[i] = static_cast<uint8_t>(rng_());
        break;
    }
  }

  std::vector<uint8_t> RandomRecord() {
    std::vector<uint8_t> r(kRecordLength, 0);
    for (int f = 0; f < kFieldCount; ++f) Randomise(r, f);
    return r;
  }

  // Null while the file is empty. The pointer leads to the model's own record, so callers copy it
  // before the next call changes the model.
  const std::vector<uint8_t>* RandomExisting() {
    const std::vector<uint32_t> positions = model_->Positions();
    if (positions.empty()) return nullptr;
    return model_->Record(positions[Below(positions.size())]);
  }

  // A copy of `base` with a few fields changed; key 0 (not modifiable) too when `touchKey0`.
  std::vector<uint8_t> Mutate(std::vector<uint8_t> base, bool touchKey0) {
    if (touchKey0) Randomise(base, kF0);
    // One to three draws from fields 1 to 8. The same field may come twice, and a new value may
    // equal the old one. An insert made this way mostly keeps key 3 and so collides with the
    // record it was copied from.
    const int changes = 1 + static_cast<int>(Below(3));
    for (int i = 0; i < changes; ++i) Randomise(base, 1 + static_cast<int>(Below(kFieldCount - 1)));
    // Flipping 0x20 turns an ASCII letter into its other case: 'a' is 0x61, 'A' is 0x41.
    if (Chance(20)) base[8 + Below(4)] ^= 0x20;  // key 3 keeps its value in the other case
    return base;
  }

  // A value to search for on key k: mostly one that exists.
  std::vector<uint8_t> SearchValue(std::size_t k) {
    // `k` must be a real key number; Get checks that before it calls. A value from a fresh random
    // record may or may not exist, so searches that miss are tried too.
    const KeyDef& key = def_.keys[k];
    std::vector<uint8_t> record;
    if (const auto* existing = RandomExisting(); existing != nullptr && Chance(60)) {
      record = *existing;
    } else {
      record = RandomRecord();
    }
    const std::string value = KeyValue(key, record);
    std::vector<uint8_t> out(value.begin(), value.end());
    // Key 3 ignores case, so a search with one letter in the other case must still find the
    // record.
    if (k == 3 && Chance(30)) out[Below(out.size())] ^= 0x20;
    return out;
  }

  uint8_t RandomKeyNumber() {
    // Now and then a number that names no key: 7, the first past the last key, or 255. Both sides
    // must refuse it in the same way.
    if (Chance(3)) return Chance(50) ? static_cast<uint8_t>(def_.keys.size()) : uint8_t{255};
    return static_cast<uint8_t>(Below(def_.keys.size()));
  }

  std::vector<uint8_t> KeyBuffer(std::size_t k) {
    std::size_t size = kKeyBufferSize;
    // Sometimes one byte too short for the key, 3 bytes for key 0. The range test comes first
    // because `k` may be one of the invalid numbers from RandomKeyNumber.
    if (k < def_.keys.size() && Chance(3)) size = def_.keys[k].length - 1u;
    return std::vector<uint8_t>(size, kKeyFill);
  }

  int16_t ReadLength() {
    // One byte less than a record, so that the answer for a buffer too small to take it is
    // compared as well. The other lengths are an exact fit and the whole 48 bytes.
    if (Chance(3)) return static_cast<int16_t>(kRecordLength - 1);
    return Chance(50) ? int16_t{kRecordLength} : static_cast<int16_t>(kDataBufferSize);
  }

  int16_t WriteLength() {
    // Lengths 39 and 41 are wrong for a 40-byte record; 41 still lies inside the 48-byte buffer,
    // so the call reads no foreign memory.
    if (Chance(3)) return Chance(50) ? int16_t{kRecordLength - 1} : int16_t{kRecordLength + 1};
    return kRecordLength;
  }

  // --- the operations ---
  bool RandomOperation() {
    // In thousandths: insert 140, update 100, delete 60, next or previous 150, searches 350, steps
    // 100, get direct 60, reopen 5, transactions 35. A reopen roll inside a transaction becomes a
    // transaction call. Without transactions the last 35 do nothing, and the probe still follows.
    const uint64_t roll = Below(1000);
    Call c;
    c.data.assign(kDataBufferSize, kDataFill);
    if (roll < 140) {  // insert
      std::vector<uint8_t> r;
      const auto* existing = RandomExisting();
      r = (existing != nullptr && Chance(40)) ? Mutate(*existing, true) : RandomRecord();
      std::copy(r.begin(), r.end(), c.data.begin());
      // Values inside braces are evaluated left to right, so the length is drawn before the key
      // number whatever the compiler, and a seed means the same run everywhere. The key buffer
      // needs the key number and is made afterwards.
      c = Call{rmcall::kOpInsert, c.data, WriteLength(), {}, RandomKeyNumber()};
      c.key = KeyBuffer(c.keyNum);
      return Same(c, "insert");
    }
    if (roll < 240) {  // update the current record
      // With no current record a random one is sent, and both sides must refuse alike. Five in a
      // hundred updates redraw key 0, which may not be modified, to compare that refusal too.
      const auto current = model_->CurrentPosition(handle_);
      std::vector<uint8_t> r =
          current ? Mutate(*model_->Record(*current), Chance(5)) : RandomRecord();
      std::copy(r.begin(), r.end(), c.data.begin());
      c = Call{rmcall::kOpUpdate, c.data, WriteLength(), {}, PathOrRandomKey()};
      c.key = KeyBuffer(c.keyNum);
      return Same(c, "update");
    }
    if (roll < 300) {  // delete the current record
      c = Call{rmcall::kOpDelete, c.data, 0, std::vector<uint8_t>(kKeyBufferSize, kKeyFill),
               PathOrRandomKey()};
      return Same(c, "delete");
    }
    if (roll < 450) {  // next / previous along the path
      c.op = Chance(55) ? 6 : 7;
      c.keyNum = PathOrRandomKey();
      return Get(c);
    }
    if (roll < 800) {  // keyed searches, first, last
      // Get equal is listed twice to come up twice as often, 2 in 8; the steps below use the same
      // trick.
      static const int16_t kSearches[] = {rmcall::kOpGetEqual,   rmcall::kOpGetEqual,
                                          rmcall::kOpGetGreater, rmcall::kOpGetGreaterOrEqual,
                                          rmcall::kOpGetLess,    rmcall::kOpGetLessOrEqual,
                                          rmcall::kOpGetFirst,   rmcall::kOpGetLast};
      c.op = kSearches[Below(std::size(kSearches))];
      c.keyNum = RandomKeyNumber();
      return Get(c);
    }
    if (roll < 900) {  // steps
      static const int16_t kSteps[] = {rmcall::kOpStepNext,     rmcall::kOpStepNext,
                                       rmcall::kOpStepPrevious, rmcall::kOpStepPrevious,
                                       rmcall::kOpStepFirst,    rmcall::kOpStepLast};
      c = Call{kSteps[Below(std::size(kSteps))], c.data, ReadLength(),
               std::vector<uint8_t>(kKeyBufferSize, kKeyFill), 0};
      return Same(c, "step");
    }
    if (roll < 960) return GetDirect();
    // Not inside a transaction, because a file with uncommitted changes does not close.
    if (roll < 965 && !model_->InTransaction()) return Reopen();
    if (transactions_) return Transaction();
    return true;
  }

  // Mostly the key the handle last moved along, so that next and previous travel some way. The
  // rest use a random key, which also tries calls whose key does not match the path. With no path,
  // or a negative one, the key is random.
  uint8_t PathOrRandomKey() {
    const auto path = model_->Path(handle_);
    if (path && *path >= 0 && Chance(85)) return static_cast<uint8_t>(*path);
    return RandomKeyNumber();
  }

  bool Get(Call c) {
    const bool keyOnly = Chance(15);
    c.key = KeyBuffer(c.keyNum);
    // Get equal and the four greater and less searches read a value from the key buffer; the other
    // gets leave the fill in it. A key buffer made too short takes only the front of the value.
    if ((c.op == 5 || (c.op >= 8 && c.op <= 11)) && c.keyNum < def_.keys.size()) {
      const std::vector<uint8_t> value = SearchValue(c.keyNum);
      std::copy_n(value.begin(), std::min(value.size(), c.key.size()), c.key.begin());
    }
    c.dataLen = ReadLength();
    const std::string what = "get " + std::to_string(c.op) + (keyOnly ? " key-only" : "");
    // The key-only form is the operation number plus 50, so 5 becomes 55. It is added last because
    // the test above and the text in `what` use the plain number.
    if (keyOnly) c.op = static_cast<int16_t>(c.op + 50);
    return Same(c, what);
  }

  bool GetDirect() {
    Call c{rmcall::kOpGetDirect,
           std::vector<uint8_t>(kDataBufferSize, kDataFill),
           ReadLength(),
           {},
           RandomKeyNumber()};
    c.key = KeyBuffer(c.keyNum);
    // A live record, a deleted one, or a position never handed out.
    uint32_t modelPos = 0x7FFFFF00u + static_cast<uint32_t>(Below(256));
    // Stays empty for a position that was never paired with one of the record manager's; both
    // sides are then given the same number.
    std::optional<uint32_t> enginePos;
    const std::vector<uint32_t> live = model_->Positions();
    if (!live.empty() && Chance(75)) {
      modelPos = live[Below(live.size())];
    } else if (!toEngine_.empty() && Chance(50)) {
      auto it = toEngine_.begin();
      std::advance(it, static_cast<long>(Below(toEngine_.size())));
      modelPos = it->first;
    }
    if (const auto bound = toEngine_.find(modelPos); bound != toEngine_.end()) {
      enginePos = bound->second;
    }
    // Copied once all else is filled in, so the two calls differ in the first four data bytes
    // alone.
    Call engineCall = c;
    Write32(c.data, modelPos);
    Write32(engineCall.data, enginePos.value_or(modelPos));
    return Same(c, "get direct " + std::to_string(modelPos), &engineCall);
  }

  bool Transaction() {
    int16_t op = rmcall::kOpBeginTran;
    if (model_->InTransaction()) op = Chance(50) ? rmcall::kOpEndTran : rmcall::kOpAbortTran;
    // Any of the three operations, whatever the state: an end or abort with nothing begun, or a
    // begin inside a transaction. It counts on their numbers following one another.
    if (Chance(5))
      op = static_cast<int16_t>(rmcall::kOpBeginTran + Below(3));  // also the wrong ones
    Call c{op, std::vector<uint8_t>(kDataBufferSize, kDataFill), 0,
           std::vector<uint8_t>(kKeyBufferSize, kKeyFill), 0};
    // Asked before the call, since a successful abort leaves the model with no transaction to ask
    // about.
    const bool aborts = op == rmcall::kOpAbortTran && model_->InTransaction();
    if (!Same(c, "transaction " + std::to_string(op))) return false;
    if (aborts) {
      // Records made inside are gone; the position after an abort is left undefined, so every
      // handle is put somewhere defined.
      ForgetVanishedPositions();
      std::vector<std::size_t> all(pos_.size());
      for (std::size_t h = 0; h < all.size(); ++h) all[h] = h;
      return Reposition(all);
    }
    return true;
  }

  // Puts each of `handles` on the first record of key 0.
  bool Reposition(const std::vector<std::size_t>& handles) {
    // The loop moves handle_, so the caller's is put back at the end.
    const std::size_t caller = handle_;
    for (std::size_t h : handles) {
      handle_ = h;
      Call first{rmcall::kOpGetFirst, std::vector<uint8_t>(kDataBufferSize, kDataFill),
                 kRecordLength, std::vector<uint8_t>(kKeyBufferSize, kKeyFill), 0};
      int16_t status = 0;
      if (!Same(first, "reposition", nullptr, &status)) return false;
      // This is the model's status, but Same returned true, so the record manager gave the same
      // one.
      if (status == 0) continue;
      // No record to stand on: reopen, after ending a transaction (a file with uncommitted
      // changes does not close).
      Call end{rmcall::kOpEndTran, {}, 0, {}, 0};
      if (model_->InTransaction() && !Same(end, "end before reopen")) return false;
      if (!Reopen()) return false;
    }
    handle_ = caller;
    return true;
  }

  // Closes and opens the current handle for real; the model does both in one call in between, so
  // that its place is dropped too.
  bool Reopen() {
    Close();
    model_->Reopen(handle_);
    return Open();
  }

  // After every operation: each handle's current record must agree (or both have none).
  bool ProbePositions() {
    // Besides comparing places, this is where the two sides' position numbers get paired, through
    // the get position handling in Same. Without it GetDirect would have no engine position to
    // send. It leaves handle_ at 0.
    for (handle_ = 0; handle_ < pos_.size(); ++handle_) {
      Call c{rmcall::kOpGetPosition, std::vector<uint8_t>(kDataBufferSize, kDataFill),
             kDataBufferSize, std::vector<uint8_t>(kKeyBufferSize, kKeyFill), 0};
      if (!Same(c, "probe: get position")) return false;
    }
    handle_ = 0;
    return true;
  }

  // Both ways along every key, the whole index.
  bool CompareEveryKey() {
    for (uint8_t k = 0; k < def_.keys.size(); ++k) {
      // Each walk runs until a status other than 0, and that last status is compared too. Since
      // Same does not change `c`, every next call starts with a key buffer of fill bytes, and the
      // place has to come from the handle.
      for (const auto& [first, next] :
           {std::pair<int16_t, int16_t>{rmcall::kOpGetFirst, rmcall::kOpGetNext},
            {rmcall::kOpGetLast, rmcall::kOpGetPrevious}}) {
        Call c{first, std::vector<uint8_t>(kDataBufferSize, kDataFill), kRecordLength,
               std::vector<uint8_t>(kKeyBufferSize, kKeyFill), k};
        const std::string what = "scan key " + std::to_string(k);
        for (int16_t status = 0; status == 0;) {
          if (!Same(c, what, nullptr, &status)) return false;
          c.op = next;
        }
      }
    }
    return true;
  }

  // --- running one call on both sides ---
  bool Same(const Call& c, const std::string& what, const Call* engineCall = nullptr,
            int16_t* statusOut = nullptr) {
    // `engineCall` is given when the two sides need different input, as in GetDirect, where each
    // has its own number for the same record.
    const Call& e = engineCall ? *engineCall : c;
    Outcome real{0, e.data, e.dataLen, e.key};
    // The key number passes through int8_t, so 255 reaches BTRV as -1, while the model is given
    // 255.
    BTRV(e.op, real.status, Block(), real.data, real.dataLen, real.key,
         static_cast<int16_t>(static_cast<int8_t>(e.keyNum)));

    Outcome expected{0, c.data, c.dataLen, c.key};
    expected.status =
        model_->Call(handle_, c.op, expected.data, expected.dataLen, expected.key, c.keyNum);
    if (statusOut != nullptr) *statusOut = expected.status;

    std::ostringstream line;
    line << "step " << step_ << ", handle " << handle_ << ": " << what << " (op " << c.op
         << ", key " << int{c.keyNum} << ", len " << c.dataLen << ", keybuf " << c.key.size()
         << ")";
    if (trace_)
      std::printf("%s -> %d data %s\n", line.str().c_str(), expected.status,
                  Hex(expected.data).c_str());
    // Added before the comparison, so the call that differs is the last line of the trail in
    // Report. Twelve calls are kept.
    history_.push_back(line.str() + " -> " + std::to_string(expected.status));
    if (history_.size() > 12) history_.pop_front();

    // The position a get position hands back is the record manager's own: map it to ours.
    if (c.op == rmcall::kOpGetPosition && real.status == 0 && expected.status == 0) {
      const uint32_t ours = Read32(expected.data), theirs = Read32(real.data);
      if (!Bind(ours, theirs))
        return Report("position " + std::to_string(theirs) + " does not map to " +
                      std::to_string(ours));
      // Once the pair is accepted, our number replaces theirs, so the comparison below can still
      // check the whole buffer, fill included.
      std::copy_n(expected.data.begin(), 4, real.data.begin());
    }
    if (c.op == rmcall::kOpGetDirect &&
        real.status != 0) {  // the position given in, left as it came
      // The two sides were given different numbers, so untouched input would look like a
      // difference.
      std::copy_n(c.data.begin(), 4, real.data.begin());
    }
    std::ostringstream diff;
    if (real.status != expected.status) {
      diff << "status " << real.status << ", model " << expected.status << "\n";
    }
    if (real.dataLen != expected.dataLen) {
      diff << "data length " << real.dataLen << ", model " << expected.dataLen << "\n";
    }
    if (real.data != expected.data) {
      diff << "data   " << Hex(real.data) << "\nmodel  " << Hex(expected.data) << "\n";
    }
    if (real.key != expected.key) {
      diff << "key    " << Hex(real.key) << "\nmodel  " << Hex(expected.key) << "\n";
    }
    // All differences are gathered first, so a report shows status, length, data and key together.
    if (!diff.str().empty()) return Report(diff.str());
    return true;
  }

  // Keeps the pairing one to one among live records. Say ours 5 is paired with theirs 9. If 5 now
  // answers 10, or if live record 8 answers 9 while 5 still exists, it returns false. If 5 is
  // deleted and 8 then answers 9, the old pair is dropped and 8 is paired with 9.
  bool Bind(uint32_t ours, uint32_t theirs) {
    const auto mine = toEngine_.find(ours);
    if (mine != toEngine_.end()) return mine->second == theirs;
    const auto other = fromEngine_.find(theirs);
    if (other != fromEngine_.end() && model_->Record(other->second) != nullptr) return false;
    // An engine position may come back after the record that had it is gone for good.
    if (other != fromEngine_.end()) toEngine_.erase(other->second);
    toEngine_[ours] = theirs;
    fromEngine_[theirs] = ours;
    return true;
  }

  // Drops both directions of each pair whose record the model no longer has. If the model gave
  // such a number to a new record after an abort, Bind would otherwise hold it to its old partner.
  void ForgetVanishedPositions() {
    for (auto it = toEngine_.begin(); it != toEngine_.end();) {
      if (model_->Record(it->first) == nullptr) {
        fromEngine_.erase(it->second);
        it = toEngine_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Records the failure and returns false, so a caller can return its result directly and the run
  // stops there.
  bool Report(const std::string& difference) {
    std::string trail;
    for (const std::string& h : history_) trail += "  " + h + "\n";
    ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": record manager and model differ\n"
                  << difference << "last calls:\n"
                  << trail;
    return false;
  }

  // The blank closes the name. path_ must be set, which Start does first.
  std::vector<uint8_t> NameBuffer() const {
    std::vector<uint8_t> name(path_.begin(), path_.end());
    name.push_back(' ');
    return name;
  }

  bool Open() {
    std::vector<uint8_t> name = NameBuffer();
    // A zero byte with length 0: the file is opened without an owner name.
    std::vector<uint8_t> owner(1, 0);
    int16_t len = 0, status = 0;
    // Gives the block its full size before Block() hands out its address; the vector is empty
    // until the first open.
    pos_[handle_].assign(rmcall::kPosBlockSize, ' ');
    BTRV(rmcall::kOpOpen, status, Block(), owner, len, name, 0);
    if (status != 0) ADD_FAILURE() << "open answered " << status;
    return status == 0;
  }

  void Close() {
    std::vector<uint8_t> none(1, 0), key(1, 0);
    int16_t len = 0, status = 0;
    BTRV(rmcall::kOpClose, status, Block(), none, len, key, 0);
    // EXPECT rather than ASSERT, so one failed close does not keep Finish from closing the other
    // handles.
    EXPECT_EQ(status, 0) << "close";
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  bool transactions_;
  FileDef def_;
  std::optional<Model> model_;
  std::string path_;
  std::vector<std::vector<uint8_t>> pos_;  // one position block per handle
  std::size_t handle_ = 0;                 // the handle of the next call

  rmcall::PosBlockView Block() {
    return rmcall::PosBlockView(pos_[handle_].data(), rmcall::kPosBlockSize);
  }
  int step_ = 0;
  std::map<uint32_t, uint32_t> toEngine_;    // model position -> record manager position
  std::map<uint32_t, uint32_t> fromEngine_;  // and back
  std::deque<std::string> history_;
  bool trace_ = std::getenv("MODEL_TRACE") != nullptr;  // every call on stdout
};

class ModelTest : public ::testing::TestWithParam<testing::StoreKind> {
 protected:
  void SetUp() override {
    testing::UseStore(GetParam());
    MakeResident();
  }
  // Runs before the fixture's members are destroyed, so temp_ and its directory still exist while
  // the server files under it are dropped.
  void TearDown() override {
    testing::DropServerFilesUnder(dir_);
    testing::UseStore(testing::StoreKind::kLocal);
  }

  // MODEL_SEED replaces the whole list, so every test that runs then uses that single seed. To
  // repeat a failure, select the failing test as well, since transactions and handle count differ
  // between tests.
  static std::vector<uint64_t> Seeds(std::vector<uint64_t> defaults) {
    if (const char* seed = std::getenv("MODEL_SEED")) return {std::strtoull(seed, nullptr, 10)};
    return defaults;
  }
  static int Steps(int defaultSteps) {
    if (const char* steps = std::getenv("MODEL_STEPS")) return std::atoi(steps);
    return defaultSteps;
  }

  void RunSeeds(const std::vector<uint64_t>& seeds, int steps, bool transactions,
                std::size_t handles = 1) {
    for (uint64_t seed : Seeds(seeds)) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      // A directory for each seed, since every run names its file MODEL.DAT.
      std::filesystem::path dir = dir_ / std::to_string(seed);
      std::filesystem::create_directory(dir);
      Differential run(seed, transactions, handles);
      ASSERT_TRUE(run.Start(dir));
      const bool same = run.Run(Steps(steps));
      // Finish comes before the assertion because ASSERT_TRUE leaves the function at once, and the
      // handles should be closed after a disagreement too. Its result can be ignored, as it
      // records its own failures.
      run.Finish();
      ASSERT_TRUE(same);
    }
  }

  // Must stay declared before dir_, whose initializer reads it.
  testing::TempDir temp_{"recmgr-model-"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_P(ModelTest, RandomOperationsAgreeWithTheModel) {
  RunSeeds({1, 2, 3, 4}, 2500, false);
}

// The same with transactions begun, ended and aborted among the operations.
TEST_P(ModelTest, RandomOperationsInTransactionsAgreeWithTheModel) {
  // About 35 steps in a thousand are transaction calls, so a run of 2000 steps makes some 70 of
  // them.
  RunSeeds({11, 12, 13}, 2000, true);
}

// Three handles on the file, each with its own position: one handle's writes must leave the
// others' places (and cached reads) right, and a handle whose record another handle deleted
// goes on from its place.
TEST_P(ModelTest, SeveralHandlesAgreeWithTheModel) {
  RunSeeds({21, 22, 23}, 2000, true, 3);
}

INSTANTIATE_ON_BOTH_STORES(ModelTest);

}  // namespace
}  // namespace recmgr
