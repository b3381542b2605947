/*
 * Turns the bytes of one input into a run of BTRV calls against a single file. A made-up but valid
 * layout comes first, since each record, key value and descriptor is sized from it; create, open
 * and a few inserts follow, then calls picked by weight until the bytes or the call budget run
 * out. Replies feed later calls: records read or written supply key values and updates, and a
 * fetched position supplies direct gets. A refused call is normally an accepted outcome; the run
 * aborts on a refused create, a wrong read or a file that does not check at the end.
 */
#include "recmgr/fuzz/record_calls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/names.h"
#include "recmgr/check.h"
#include "recmgr/fuzz/fuzz_support.h"
#include "rmcall/btrv.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

namespace btrv_fuzz {
namespace {

using namespace rmcall::layout;

constexpr char kFileName[] = "H.DAT";
constexpr std::size_t kKeyBufferSize = 255;
constexpr int kMaxCalls = 64;
constexpr int kMaxPrologueRecords = 24;
constexpr std::size_t kExtendedBufferSize = 4096;
constexpr std::size_t kHandles = 2;
// Key bytes come from a small alphabet, so that values meet: equal keys, duplicates, refusals.
constexpr char kAlphabet[] = "AB ab\x01\xff";

// A buffer of exactly its size on the heap, so that any access past it is caught.
class Buffer {
 public:
  // A size of 0 is allowed and does occur: KeyFor may ask for an empty key buffer.
  explicit Buffer(std::size_t size) : bytes_(std::make_unique<uint8_t[]>(size)), size_(size) {
    std::fill_n(bytes_.get(), size, uint8_t{0});
  }
  std::span<uint8_t> span() { return {bytes_.get(), size_}; }
  uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t size_;
};

struct Segment {
  uint16_t offset = 0;  // from 0
  uint16_t length = 1;
  uint16_t flags = 0;  // the segment's own flags (the key's are added by the key)
  uint8_t type = 0;
};

// `flags` is merged into each segment's entry by Definition(), so the segments of one key cannot
// disagree on duplicates, modifiable or null.
struct Key {
  uint16_t flags = 0;  // duplicates, modifiable, null: the same on every segment
  uint8_t nullValue = 0;
  std::vector<Segment> segments;
};

// A valid definition made from the input. Key 0 is always one plain string segment at the
// record's start without duplicates, so that a get's key buffer can be compared with the record
// it hands back.
struct Layout {
  uint16_t recordLength = 0;
  uint16_t pageSize = 512;
  std::vector<Key> keys;
  bool altSeq = false;

  // Needs at least one key; Read uses this length to compare a returned key buffer with the front
  // of the record.
  uint16_t keyZeroLength() const { return keys[0].segments[0].length; }

  // Builds the header, then one entry per segment in key order, then the collating sequence when
  // one is used. Keys have no marker of their own: the segmented flag alone tells where each ends.
  std::vector<uint8_t> Definition() const {
    std::vector<uint8_t> def(kDefinitionHeaderSize, 0);
    rmcall::WriteLittle(def, kRecordLengthAt, recordLength);
    rmcall::WriteLittle(def, kPageSizeAt, pageSize);
    rmcall::WriteLittle(def, kKeyCountAt, static_cast<uint16_t>(keys.size()));
    for (const Key& key : keys) {
      for (std::size_t s = 0; s < key.segments.size(); ++s) {
        const Segment& segment = key.segments[s];
        const std::size_t at = def.size();
        def.resize(at + kKeySegmentSize, 0);
        uint16_t flags = static_cast<uint16_t>(key.flags | segment.flags);
        // Set on each segment but the key's last. A key of three segments is written as flagged,
        // flagged, unflagged, and the entry after it starts the next key.
        if (s + 1 < key.segments.size()) flags |= kKeySegmented;
        // Positions count from 1 in a definition, so offset 0 is written as 1.
        rmcall::WriteLittle(def, at + kSegmentPositionAt,
                            static_cast<uint16_t>(segment.offset + 1));
        rmcall::WriteLittle(def, at + kSegmentLengthAt, segment.length);
        rmcall::WriteLittle(def, at + kSegmentFlagsAt, flags);
        def[at + kSegmentTypeAt] = segment.type;
        def[at + kSegmentNullAt] = key.nullValue;
      }
    }
    if (altSeq) {
      std::vector<uint8_t> seq(kAltSeqSize, ' ');
      std::memcpy(seq.data(), "FUZZSEQ  ", kAltSeqNameSize);
      // Weights run against plain byte order: 'A' (65) gets 190 and 'B' (66) gets 189, so 'B'
      // sorts before 'A' and a key that ignored the sequence would come out in another order.
      for (int b = 0; b < 256; ++b) seq[kAltSeqNameSize + b] = static_cast<uint8_t>(255 - b);
      def.insert(def.end(), seq.begin(), seq.end());
    }
    return def;
  }
};

// Picks a signed integer, an unsigned binary or, half the time, a string, which may fold case or
// use the alternate sequence but not both. The result lies inside the record, which create relies
// on.
Segment MakeSegment(FuzzedDataProvider& in, uint16_t recordLength) {
  Segment segment;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      segment.flags = kKeyExtendedType;
      segment.type = 1;  // signed integer
      segment.length = in.PickValueInArray<uint16_t>({1, 2, 4, 8});
      break;
    case 1:
      segment.flags = kKeyExtendedType;
      segment.type = 14;  // unsigned binary
      segment.length = in.ConsumeIntegralInRange<uint16_t>(1, 8);
      break;
    default:
      segment.length = in.ConsumeIntegralInRange<uint16_t>(1, 12);
      if (in.ConsumeBool()) segment.flags = in.ConsumeBool() ? kKeyCaseInsensitive : kKeyAltCollate;
      break;
  }
  // Lengths reach 12 at most and records start at 12 bytes, so this cuts nothing with the present
  // ranges. It keeps the offset range below from turning negative if either is changed.
  segment.length = std::min(segment.length, recordLength);
  // A signed integer cut to an odd size, say 8 to 5, becomes unsigned binary, which is made here
  // in any length from 1 to 8.
  if (segment.type == 1 && segment.length != 1 && segment.length != 2 && segment.length != 4 &&
      segment.length != 8) {
    segment.type = 14;
  }
  if (in.ConsumeIntegralInRange(0, 3) == 0) segment.flags |= kKeyDescending;
  // The last offset still leaves room for the whole segment: in a 160-byte record an 8-byte
  // segment starts at 0 to 152. Segments may overlap each other, key 0 included.
  segment.offset = in.ConsumeIntegralInRange<uint16_t>(0, recordLength - segment.length);
  return segment;
}

// Makes one to four keys. Whatever is widened here must stay within what create accepts, because
// Create() treats a refusal as a failure.
Layout MakeLayout(FuzzedDataProvider& in) {
  Layout layout;
  layout.recordLength = in.ConsumeIntegralInRange<uint16_t>(12, 160);
  layout.pageSize = static_cast<uint16_t>(512 * in.ConsumeIntegralInRange(1, 8));
  Key first;
  first.flags = in.ConsumeBool() ? kKeyModifiable : 0;
  // At most 8 bytes from offset 0, so it fits the smallest record of 12. The duplicates flag is
  // left off, so a second record with the same value is to be refused.
  first.segments.push_back({0, in.ConsumeIntegralInRange<uint16_t>(2, 8), 0, 0});
  layout.keys.push_back(first);
  const int more = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < more; ++k) {
    Key key;
    if (in.ConsumeIntegralInRange(0, 3) != 0) key.flags |= kKeyDuplicates;
    if (in.ConsumeBool()) key.flags |= kKeyModifiable;
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      key.flags |= kKeyNull;
      key.nullValue = in.PickValueInArray<uint8_t>({0, ' '});
    }
    const int segments = in.ConsumeIntegralInRange(1, 3);
    for (int s = 0; s < segments; ++s) key.segments.push_back(MakeSegment(in, layout.recordLength));
    layout.keys.push_back(key);
  }
  // The sequence is appended to the definition only when some segment asks for it, and one such
  // segment is enough.
  for (const Key& key : layout.keys) {
    for (const Segment& segment : key.segments) {
      if ((segment.flags & kKeyAltCollate) != 0) layout.altSeq = true;
    }
  }
  return layout;
}

// A file name in a key buffer of its own.
Buffer NameBuffer() {
  // The name's 5 characters are followed by 59 blanks and no zero byte; the blanks end the name.
  Buffer key(64);
  std::memset(key.data(), ' ', key.size());
  std::memcpy(key.data(), kFileName, sizeof kFileName - 1);
  return key;
}

// Holds the state of one run. It keeps a reference to the input, which must outlive it, and Run()
// is meant to be called once, since it sets the layout the other methods depend on.
class RecordCalls {
 public:
  // The blocks start as blanks, and a call can go out with such a block, because PickHandle
  // returns a handle even when its open was refused.
  explicit RecordCalls(FuzzedDataProvider& in) : in_(in) {
    for (auto& block : blocks_) block.fill(' ');
  }

  void Run() {
    layout_ = MakeLayout(in_);
    if (!Create()) return;
    if (!Open(0)) return;
    const int records = in_.ConsumeIntegralInRange(0, kMaxPrologueRecords);
    // Stops early when the input is used up, so that a short input does not spend its time on
    // identical choices.
    for (int r = 0; r < records && in_.remaining_bytes() > 0; ++r) Insert(0);
    for (int call = 0; call < kMaxCalls && in_.remaining_bytes() > 0; ++call) OneCall();
    Finish();
  }

 private:
  bool Create() {
    std::vector<uint8_t> def = layout_.Definition();
    Buffer data(def.size());
    std::memcpy(data.data(), def.data(), def.size());
    // The narrowing is harmless: a definition has at most ten segment entries (1 for key 0, 3
    // times 3 for the rest) and one collating sequence.
    auto dataLen = static_cast<int16_t>(def.size());
    Buffer key = NameBuffer();
    const int16_t status = Call(rmcall::kOpCreate, blocks_[0], data.span(), dataLen, key.span(), 0);
    if (status != 0) Fail("a valid definition was refused: status " + std::to_string(status));
    return true;
  }

  bool Open(std::size_t handle) {
    Buffer data(1);
    int16_t dataLen = 0;
    Buffer key = NameBuffer();
    // The open mode travels in the key number argument; one open in six uses -2.
    const int16_t mode = in_.ConsumeIntegralInRange(0, 5) == 5 ? int16_t{-2} : int16_t{0};
    // After a refused open the flag stays false, so PickHandle tries again the next time it picks
    // this handle.
    open_[handle] =
        Call(rmcall::kOpOpen, blocks_[handle], data.span(), dataLen, key.span(), mode) == 0;
    return open_[handle];
  }

  void Close(std::size_t handle) {
    Buffer data(1);
    int16_t dataLen = 0;
    Buffer key(kKeyBufferSize);
    // A refused close leaves the handle marked open, so it is not opened a second time over a
    // block still in use.
    if (Call(rmcall::kOpClose, blocks_[handle], data.span(), dataLen, key.span(), 0) == 0) {
      open_[handle] = false;
    }
  }

  // A record: a few bytes from the input and a pattern after them; key 0 mostly a running
  // number (so that records differ even when the input runs out), the other keys' bytes from
  // the small alphabet or as the input gave them.
  std::vector<uint8_t> NewRecord() {
    // ConsumeBytes may give fewer bytes than asked for near the end of the input, so the pattern
    // starts at the size really received.
    std::vector<uint8_t> record = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 8));
    for (std::size_t i = record.size(); i < layout_.recordLength; ++i) {
      // The pattern shifts by one letter per record: byte 8 is 'i' in the first record and 'j' in
      // the second.
      record.push_back(static_cast<uint8_t>('a' + (i + made_) % 26));
    }
    record.resize(layout_.recordLength);
    // Counted before the keys are filled, so the first record carries number 1.
    ++made_;
    // Key 0 is filled first; a later key whose segment overlaps it overwrites those bytes.
    for (std::size_t k = 0; k < layout_.keys.size(); ++k) {
      for (const Segment& segment : layout_.keys[k].segments) {
        const int how = in_.ConsumeIntegralInRange(0, 4);
        if (how == 4) continue;  // as the input gave it
        for (uint16_t i = 0; i < segment.length; ++i) {
          uint8_t byte = static_cast<uint8_t>(
              kAlphabet[in_.ConsumeIntegralInRange<std::size_t>(0, sizeof kAlphabet - 2)]);
          if (k == 0 && how == 0) {
            // One hex digit per byte, highest first. Number 0x1A in a 4-byte key gives "001:",
            // since digits 10 to 15 become ':' to '?', which keeps byte order equal to number
            // order. A 2-byte key repeats after 256 records. The longest key, 8 bytes, shifts by
            // at most 28 bits.
            byte = static_cast<uint8_t>('0' + (made_ >> (4 * (segment.length - 1 - i))) % 16);
          }
          record[segment.offset + i] = byte;
        }
      }
    }
    return record;
  }

  // The key buffer of a get: the key value of a record read or written before, or one made up.
  Buffer KeyFor(int16_t keyNum) {
    // The rare case sits at the top of the range because an exhausted provider returns the
    // minimum: without input left, the buffer has its full size. Other rare choices in this class
    // follow the same pattern.
    Buffer key(in_.ConsumeIntegralInRange(0, 15) == 15
                   ? in_.ConsumeIntegralInRange<std::size_t>(0, kKeyBufferSize)
                   : kKeyBufferSize);
    // PickKeyNum may give a number with no key behind it; the value is then built from key 0 while
    // the call still gets the odd number.
    const std::size_t k = keyNum >= 0 && static_cast<std::size_t>(keyNum) < layout_.keys.size()
                              ? static_cast<std::size_t>(keyNum)
                              : 0;
    std::vector<uint8_t> value;
    if (!seen_.empty() && in_.ConsumeIntegralInRange(0, 3) != 3) {
      const std::vector<uint8_t>& record =
          seen_[in_.ConsumeIntegralInRange<std::size_t>(0, seen_.size() - 1)];
      for (const Segment& segment : layout_.keys[k].segments) {
        // Segments are joined in key order without padding: one of 2 bytes at offset 4 and one of
        // 3 at offset 0 give 5 bytes, record bytes 4-5 and then 0-2.
        value.insert(value.end(), record.begin() + segment.offset,
                     record.begin() + segment.offset + segment.length);
      }
    } else {
      value = NewRecord();
    }
    // A short key buffer gets only the front of the value; in a longer one the rest stays zero.
    std::copy_n(value.begin(), std::min(value.size(), key.size()), key.data());
    return key;
  }

  // One pick in sixteen ranges over -2 to 9, past both ends of the valid numbers, which are 0 to 3
  // at most.
  int16_t PickKeyNum() {
    if (in_.ConsumeIntegralInRange(0, 15) == 15) return in_.ConsumeIntegralInRange<int16_t>(-2, 9);
    return in_.ConsumeIntegralInRange<int16_t>(0, static_cast<int16_t>(layout_.keys.size() - 1));
  }

  // Handle 1 is opened when first picked, so many runs work with one handle only. The returned
  // handle may still be closed if the open was refused.
  std::size_t PickHandle() {
    const std::size_t handle = in_.ConsumeIntegralInRange(0, 3) == 3 ? 1 : 0;
    if (!open_[handle]) Open(handle);
    return handle;
  }

  // The data length of a write or read: mostly the record length, sometimes not.
  int16_t PickDataLength(std::size_t size) {
    // One length in twelve is taken from -1 to size + 4; for a 20-byte record that covers
    // negative, zero, short, exact and too long, up to 24.
    if (in_.ConsumeIntegralInRange(0, 11) != 11) return static_cast<int16_t>(size);
    return in_.ConsumeIntegralInRange<int16_t>(-1, static_cast<int16_t>(size + 4));
  }

  void Insert(std::size_t handle) {
    std::vector<uint8_t> record = NewRecord();
    Buffer data(record.size());
    std::memcpy(data.data(), record.data(), record.size());
    int16_t dataLen = PickDataLength(record.size());
    Buffer key(kKeyBufferSize);
    const int16_t keyNum = PickKeyNum();
    // Only an accepted record is remembered. A refusal, such as a duplicate of key 0, is an
    // ordinary result here.
    if (Call(rmcall::kOpInsert, blocks_[handle], data.span(), dataLen, key.span(), keyNum) == 0) {
      Remember(record);
    }
  }

  void Update(std::size_t handle) {
    // Starting from the record last read keeps most key bytes unchanged, so that updates often get
    // past the checks on unmodifiable and duplicate keys.
    std::vector<uint8_t> record =
        last_[handle].empty() ? NewRecord() : last_[handle];  // the record read last, changed
    const std::size_t changes = in_.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t c = 0; c < changes && !record.empty(); ++c) {
      record[in_.ConsumeIntegralInRange<std::size_t>(0, record.size() - 1)] =
          static_cast<uint8_t>(kAlphabet[in_.ConsumeIntegralInRange<std::size_t>(0, 5)]);
    }
    Buffer data(record.size());
    std::memcpy(data.data(), record.data(), record.size());
    int16_t dataLen = PickDataLength(record.size());
    Buffer key(kKeyBufferSize);
    if (Call(rmcall::kOpUpdate, blocks_[handle], data.span(), dataLen, key.span(), PickKeyNum()) ==
        0) {
      // Both copies are renewed so that the next update on this handle starts from what was sent
      // last.
      Remember(record);
      last_[handle] = record;
    }
  }

  // Keeps the first 64 records and ignores later ones. Deleted records stay in the list, so a get
  // may ask for a key value that is gone.
  void Remember(const std::vector<uint8_t>& record) {
    if (seen_.size() < 64) seen_.push_back(record);
  }

  // A get or step with the key buffer and data buffer it wants; checks what it hands back.
  void Read(std::size_t handle, int16_t op) {
    // Strips the key-only and lock biases, which are multiples of 50: get equal is 5, and 105 % 50
    // is 5 again.
    const int16_t base = op % 50;
    const bool keyOnly = op >= rmcall::kBiasKeyOnly && op < rmcall::kBiasSingleWait;
    const bool isGet = base >= rmcall::kOpGetEqual && base <= rmcall::kOpGetLast;
    const int16_t keyNum = PickKeyNum();
    Buffer key = KeyFor(keyNum);
    Buffer data(layout_.recordLength + in_.ConsumeIntegralInRange<std::size_t>(0, 2));
    int16_t dataLen = PickDataLength(layout_.recordLength);
    const int16_t status = Call(op, blocks_[handle], data.span(), dataLen, key.span(), keyNum);
    // Any status may be right for a random call. A key-only get hands back no record, so there is
    // nothing to compare or remember.
    if (status != 0 || keyOnly) return;
    // `dataLen` goes in as the room offered and comes back as the length delivered, so after
    // success it must equal the record length whatever was passed in.
    if (dataLen != layout_.recordLength) {
      Fail("a read handed back " + std::to_string(dataLen) + " bytes of a " +
           std::to_string(layout_.recordLength) + "-byte record");
    }
    std::vector<uint8_t> record(data.data(), data.data() + layout_.recordLength);
    // Steps are left out, as they return no key value, and so are buffers too short for key 0.
    // Other keys are not compared because their bytes may lie anywhere in the record.
    if (isGet && keyNum == 0 && key.size() >= layout_.keyZeroLength() &&
        std::memcmp(key.data(), record.data(), layout_.keyZeroLength()) != 0) {
      Fail("a get handed back a key value that is not the record's");
    }
    last_[handle] = record;
    Remember(record);
  }

  void GetPosition(std::size_t handle) {
    Buffer data(in_.ConsumeIntegralInRange(0, 7) == 7 ? 2 : kPositionSize);
    int16_t dataLen = static_cast<int16_t>(data.size());
    Buffer key(kKeyBufferSize);
    // The position is read only after success: the data buffer is sometimes 2 bytes long and then
    // has no four bytes to read.
    if (Call(rmcall::kOpGetPosition, blocks_[handle], data.span(), dataLen, key.span(), 0) == 0) {
      position_ = rmcall::ReadLittle<uint32_t>(std::span<const uint8_t>(data.data(), 4), 0);
    }
  }

  void GetDirect(std::size_t handle, int16_t op) {
    Buffer data(layout_.recordLength);
    // Before the first successful GetPosition this is 0. One time in six an arbitrary number is
    // sent instead.
    const uint32_t position =
        in_.ConsumeIntegralInRange(0, 5) == 5 ? in_.ConsumeIntegral<uint32_t>() : position_;
    std::vector<uint8_t> bytes(kPositionSize);
    rmcall::WriteLittle(bytes, 0, position);
    // The data buffer serves both ways: the position goes in at its front and the record comes
    // back over it. Records of 12 bytes or more leave room for it.
    std::memcpy(data.data(), bytes.data(), kPositionSize);
    int16_t dataLen = PickDataLength(layout_.recordLength);
    const int16_t keyNum = PickKeyNum();
    Buffer key(kKeyBufferSize);
    const int16_t status = Call(op, blocks_[handle], data.span(), dataLen, key.span(), keyNum);
    // Only a get direct without a bias renews the handle's last record.
    if (status == 0 && op < rmcall::kBiasKeyOnly) {
      last_[handle].assign(data.data(), data.data() + layout_.recordLength);
    }
  }

  // The position is sent each time, though the key number decides which kind of unlock is wanted
  // and whether the position counts.
  void Unlock(std::size_t handle) {
    Buffer data(kPositionSize);
    std::vector<uint8_t> bytes(kPositionSize);
    rmcall::WriteLittle(bytes, 0, position_);
    std::memcpy(data.data(), bytes.data(), kPositionSize);
    int16_t dataLen = kPositionSize;
    Buffer key(kKeyBufferSize);
    static_cast<void>(Call(rmcall::kOpUnlock, blocks_[handle], data.span(), dataLen, key.span(),
                           in_.ConsumeIntegralInRange<int16_t>(-2, 0)));
  }

  // A descriptor of a get or step extended that fits the record: terms and fields inside it.
  std::vector<uint8_t> Descriptor() {
    // Without terms or fields the descriptor is 10 bytes, five 16-bit numbers. A term adds 6 bytes
    // and its value, a field 4; one term of length 4 and two fields make 28.
    std::vector<uint8_t> out;
    auto put16 = [&out](uint16_t value) {
      out.resize(out.size() + 2);
      rmcall::WriteLittle(out, out.size() - 2, value);
    };
    // Holds the place of the total length, which is known only at the end and written there.
    put16(0);
    put16(in_.ConsumeIntegralInRange<uint16_t>(1, 6));
    put16(in_.ConsumeIntegralInRange<uint16_t>(0, 20));
    const auto terms = in_.ConsumeIntegralInRange<uint16_t>(0, 2);
    put16(terms);
    for (uint16_t t = 0; t < terms; ++t) {
      const uint8_t type = in_.PickValueInArray<uint8_t>({0, 1, 14});
      const uint16_t length = type == 1 ? in_.PickValueInArray<uint16_t>({1, 2, 4})
                                        : in_.ConsumeIntegralInRange<uint16_t>(1, 4);
      out.push_back(type);
      // The range ends where the term's last byte is still inside the record.
      put16(in_.ConsumeIntegralInRange<uint16_t>(0, layout_.recordLength - length));
      put16(length);
      out.push_back(in_.ConsumeIntegralInRange<uint8_t>(1, 6));
      for (uint16_t i = 0; i < length; ++i) {
        out.push_back(
            static_cast<uint8_t>(kAlphabet[in_.ConsumeIntegralInRange<std::size_t>(0, 5)]));
      }
    }
    const auto fields = in_.ConsumeIntegralInRange<uint16_t>(0, 2);
    put16(fields);
    for (uint16_t f = 0; f < fields; ++f) {
      const uint16_t offset = in_.ConsumeIntegralInRange<uint16_t>(0, layout_.recordLength - 1);
      put16(offset);
      // The length is limited by what follows the offset: in a 20-byte record, offset 15 allows 1
      // to 5 bytes.
      put16(in_.ConsumeIntegralInRange<uint16_t>(1, layout_.recordLength - offset));
    }
    rmcall::WriteLittle(out, 0, static_cast<uint16_t>(out.size()));
    return out;
  }

  void Extended(std::size_t handle, int16_t op) {
    std::vector<uint8_t> content;
    if (op == rmcall::kOpInsertExtended) {
      // The content is a count, then each record behind its own 16-bit length: two 20-byte records
      // take 2 + 2 * 22 = 46 bytes.
      const auto count = in_.ConsumeIntegralInRange<uint16_t>(1, 4);
      content.resize(2);
      rmcall::WriteLittle(content, 0, count);
      for (uint16_t r = 0; r < count; ++r) {
        const std::vector<uint8_t> record = NewRecord();
        const std::size_t at = content.size();
        content.resize(at + 2);
        rmcall::WriteLittle(content, at, static_cast<uint16_t>(record.size()));
        content.insert(content.end(), record.begin(), record.end());
      }
    } else {
      content = Descriptor();
    }
    // Mostly room for every record wanted; sometimes only for some, so that a record is left
    // for the next call.
    const std::size_t room = in_.ConsumeIntegralInRange(0, 3) == 3
                                 ? content.size() + in_.ConsumeIntegralInRange<std::size_t>(
                                                        0, 2 * (layout_.recordLength + 6u))
                                 : kExtendedBufferSize;
    // The copy below needs room for all the content. The largest insert is 2 + 4 * 162 = 650
    // bytes, well under the usual size.
    Buffer data(std::max(content.size(), room));
    std::memcpy(data.data(), content.data(), content.size());
    // An insert states how many bytes it gives, a read how many it can take. This must be settled
    // before a bias is added to `op`.
    int16_t dataLen =
        static_cast<int16_t>(op == rmcall::kOpInsertExtended ? content.size() : data.size());
    const int16_t keyNum = PickKeyNum();
    Buffer key = KeyFor(keyNum);
    if (op != rmcall::kOpInsertExtended && in_.ConsumeIntegralInRange(0, 3) == 3) {
      op = static_cast<int16_t>(op + in_.PickValueInArray<int16_t>(
                                         {rmcall::kBiasSingleWait, rmcall::kBiasSingleNoWait,
                                          rmcall::kBiasMultipleWait, rmcall::kBiasMultipleNoWait}));
    }
    static_cast<void>(Call(op, blocks_[handle], data.span(), dataLen, key.span(), keyNum));
  }

  // A call without a record: transactions, stat, version, owner names, an index added or
  // dropped, close and open again.
  void Other(std::size_t handle) {
    Buffer key(kKeyBufferSize);
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1: {
        // The transaction is left open across the following calls, which then run inside it until
        // an end, an abort or Finish.
        const int16_t op = in_.PickValueInArray<int16_t>(
            {rmcall::kOpBeginTran, rmcall::kOpEndTran, rmcall::kOpAbortTran,
             static_cast<int16_t>(rmcall::kOpBeginTran + 1000)});
        Buffer data(1);
        int16_t dataLen = 0;
        static_cast<void>(Call(op, blocks_[handle], data.span(), dataLen, key.span(), 0));
        break;
      }
      case 2: {
        Buffer data(2048);
        int16_t dataLen = 2048;
        static_cast<void>(
            Call(rmcall::kOpStat, blocks_[handle], data.span(), dataLen, key.span(), 0));
        break;
      }
      case 3: {
        // A supplemental index: one segment that fits the record.
        Layout extra;
        // This layout exists only to have Definition() encode one segment; its entry is cut out
        // from behind the header.
        extra.recordLength = layout_.recordLength;
        Key index;
        // Records already in the file may share a value, which an index without duplicates could
        // not take.
        index.flags = kKeyDuplicates;
        index.segments.push_back(MakeSegment(in_, layout_.recordLength));
        // The entry is sent without a collating sequence, so it must not ask for one.
        index.segments.back().flags &= static_cast<uint16_t>(~kKeyAltCollate);
        extra.keys.push_back(index);
        const std::vector<uint8_t> def = extra.Definition();
        const std::size_t entry = kDefinitionHeaderSize;
        Buffer data(kKeySegmentSize);
        std::memcpy(data.data(), def.data() + entry, kKeySegmentSize);
        int16_t dataLen = kKeySegmentSize;
        static_cast<void>(
            Call(rmcall::kOpAddIndex, blocks_[handle], data.span(), dataLen, key.span(), 0));
        break;
      }
      case 4: {
        Buffer data(1);
        int16_t dataLen = 0;
        static_cast<void>(Call(rmcall::kOpDropIndex, blocks_[handle], data.span(), dataLen,
                               key.span(), DropIndexKey()));
        break;
      }
      case 5: {
        Buffer data(9);
        // Nine bytes: six letters, two blanks and the literal's closing zero. The same buffer is
        // passed as data and as key, since setting an owner wants the name in both. Open sends no
        // name, so later opens may be treated differently.
        std::memcpy(data.data(), "SECRET  ", 9);
        int16_t dataLen = 9;
        const int16_t op = in_.ConsumeBool() ? rmcall::kOpSetOwner : rmcall::kOpClearOwner;
        static_cast<void>(Call(op, blocks_[handle], data.span(), dataLen, data.span(),
                               in_.ConsumeIntegralInRange<int16_t>(0, 3)));
        break;
      }
      default:
        // The last record and position survive the reopening, so an update may follow on a handle
        // that has no current record.
        Close(handle);
        Open(handle);
        break;
    }
  }

  // Mostly the key an added index would have (the first after the definition's), else any.
  int16_t DropIndexKey() {
    // Keys count from 0, so a layout with three keys (0 to 2) expects the added index at 3.
    const auto added = static_cast<int16_t>(layout_.keys.size());
    return in_.ConsumeIntegralInRange(0, 3) == 3 ? in_.ConsumeIntegralInRange<int16_t>(0, 5)
                                                 : added;
  }

  // Out of twenty, 4 go to inserts, 2 to updates, 1 to delete, 5 to gets and steps, 1 each to get
  // position and get direct, 2 to extended calls, 1 to unlock and 3 to the rest. The tests check
  // upper bounds only, so their order matters.
  void OneCall() {
    const std::size_t handle = PickHandle();
    const int kind = in_.ConsumeIntegralInRange(0, 19);
    if (kind <= 3) return Insert(handle);
    if (kind <= 5) return Update(handle);
    if (kind == 6) {
      Buffer data(layout_.recordLength);
      int16_t dataLen = 0;
      Buffer key(kKeyBufferSize);
      // Deletes the handle's current record, if any. `last_` keeps its copy, so a later update may
      // be tried on a deleted record.
      static_cast<void>(
          Call(rmcall::kOpDelete, blocks_[handle], data.span(), dataLen, key.span(), 0));
      return;
    }
    if (kind <= 11) {
      int16_t op = in_.PickValueInArray<int16_t>(
          {rmcall::kOpGetEqual, rmcall::kOpGetNext, rmcall::kOpGetPrevious, rmcall::kOpGetGreater,
           rmcall::kOpGetGreaterOrEqual, rmcall::kOpGetLess, rmcall::kOpGetLessOrEqual,
           rmcall::kOpGetFirst, rmcall::kOpGetLast, rmcall::kOpStepNext, rmcall::kOpStepFirst,
           rmcall::kOpStepLast, rmcall::kOpStepPrevious});
      switch (in_.ConsumeIntegralInRange(0, 7)) {
        case 7:
          // Only gets have a key-only form; a step picked here goes out unchanged.
          if (op <= rmcall::kOpGetLast) op = static_cast<int16_t>(op + rmcall::kBiasKeyOnly);
          break;
        case 6:
          op = static_cast<int16_t>(op +
                                    in_.PickValueInArray<int16_t>(
                                        {rmcall::kBiasSingleWait, rmcall::kBiasSingleNoWait,
                                         rmcall::kBiasMultipleWait, rmcall::kBiasMultipleNoWait}));
          break;
        default:
          break;
      }
      return Read(handle, op);
    }
    if (kind == 12) return GetPosition(handle);
    if (kind == 13) {
      return GetDirect(handle, in_.ConsumeBool() ? rmcall::kOpGetDirect
                                                 : static_cast<int16_t>(rmcall::kOpGetDirect +
                                                                        rmcall::kBiasSingleNoWait));
    }
    if (kind <= 15) {
      return Extended(handle, in_.PickValueInArray<int16_t>(
                                  {rmcall::kOpGetNextExtended, rmcall::kOpGetPreviousExtended,
                                   rmcall::kOpStepNextExtended, rmcall::kOpStepPreviousExtended,
                                   rmcall::kOpInsertExtended}));
    }
    if (kind == 16) return Unlock(handle);
    Other(handle);
  }

  // Every handle closed (a transaction still open is ended first), then the offline check.
  void Finish() {
    Buffer data(1);
    Buffer key(kKeyBufferSize);
    int16_t dataLen = 0;
    // With no transaction open this is simply refused, so the status does not matter.
    static_cast<void>(Call(rmcall::kOpAbortTran, blocks_[0], data.span(), dataLen, key.span(), 0));
    // The previous call may have changed the length through its reference.
    dataLen = 0;
    static_cast<void>(Call(rmcall::kOpReset, blocks_[0], data.span(), dataLen, key.span(), 0));
    // Resolved rather than used as it stands, because the create may have placed the file
    // elsewhere than the working directory.
    const platform::ResolvedName name = platform::ResolveName(kFileName);
    const recmgr::CheckReport report = recmgr::CheckFile(name.path);
    if (!report.ok) Fail("the file does not check: " + report.detail);
  }

  FuzzedDataProvider& in_;
  Layout layout_;
  // Each block belongs to one handle for the whole run, as the record manager finds the handle
  // through it.
  std::array<std::array<uint8_t, rmcall::kPosBlockSize>, kHandles> blocks_{};
  std::array<bool, kHandles> open_{};
  // Empty until the handle first reads or updates a record.
  std::array<std::vector<uint8_t>, kHandles> last_;
  std::vector<std::vector<uint8_t>> seen_;
  // Shared by both handles, so a position fetched on one can be used on the other.
  uint32_t position_ = 0;
  uint32_t made_ = 0;  // records made so far
};

}  // namespace

void RunRecordCalls(FuzzedDataProvider& in) {
  // Must be a named local: it lives to the end of the function, so each call of the run is counted
  // under this mode.
  const TallyMode mode("records");
  RecordCalls(in).Run();
}

}  // namespace btrv_fuzz
