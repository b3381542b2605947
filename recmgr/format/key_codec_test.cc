/*
 * Checks key encoding by property: random values are encoded as key bytes, passed through
 * SortableKey, and the byte order of the results is held against an order worked out separately in
 * the test. Definitions are built as bytes by DefinitionBuilder and go through
 * ParseFileDefinition, so the parser is exercised on the way. ExpectOrderPreserved carries the
 * random comparisons, while fixed examples cover padding, folding and null keys. The last test
 * leaves ordering aside and checks that StoredKeyColumnIs agrees with StoredKeyColumn, byte for
 * byte.
 */
#include "recmgr/format/key_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/key_column.h"
#include "recmgr/testing/definition_builder.h"

namespace recmgr {
namespace {

using testing::DefinitionBuilder;

// A failed parse marks the test as failed but does not stop it, because a fatal assertion cannot
// be used in a function that returns a value. The caller then goes on with whatever `def` holds.
FileDef Parse(const std::vector<uint8_t>& bytes) {
  FileDef def;
  EXPECT_EQ(ParseFileDefinition(bytes, def), kStatusOk);
  return def;
}

// The span borrows the string's storage. A temporary, as in Bytes("ab"), lasts until the end of
// the full expression, so pass the result straight to a call and do not keep it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Emits the low `width` bytes, lowest first: int16_t -2 gives FE FF, and 0x010203 with width 3
// gives 03 02 01. Negative values are sign-extended by the cast to 64 bits. `width` must not
// exceed 8, or the shift would be undefined.
template <class T>
std::string LittleEndian(T value, std::size_t width = sizeof(T)) {
  std::string out;
  auto bits = static_cast<uint64_t>(value);
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}

// memcmp and string::compare promise only the sign of their result, not its size, so both sides
// are reduced to -1, 0 or 1 before they are compared.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

// For `rounds` random pairs of values, the byte order of the sortable forms of their encodings
// must be the intended order.
template <class Value>
void ExpectOrderPreserved(const FileDef& def, std::size_t keyIndex, int rounds,
                          const std::function<Value(std::mt19937_64&)>& random,
                          const std::function<std::string(const Value&)>& encode,
                          const std::function<int(const Value&, const Value&)>& intended) {
  // The seed is fixed for each key index, so a failing round comes back on the next run.
  std::mt19937_64 rng(20240611u + keyIndex);
  const KeyDef& key = def.keys[keyIndex];
  for (int i = 0; i < rounds; ++i) {
    const Value a = random(rng);
    const Value b = (i % 8 == 0) ? a : random(rng);  // equal values now and then
    const std::string ea = encode(a), eb = encode(b);
    // `encode` must give exactly the key's length; a shorter value would be zero-padded by
    // SortableKey and the test would check something else. A fatal failure here leaves this helper
    // only, not the test that called it.
    ASSERT_EQ(ea.size(), key.length);
    const std::string sa = SortableKey(def, key, Bytes(ea));
    const std::string sb = SortableKey(def, key, Bytes(eb));
    ASSERT_EQ(sa.size(), key.length);
    // string::compare orders chars as unsigned bytes, like memcmp. Equal signs also require that
    // values meant to be equal have identical sortable forms, not merely neighbouring ones.
    ASSERT_EQ(Sign(sa.compare(sb)), Sign(intended(a, b))) << "round " << i;
  }
}

// Two comparisons instead of a subtraction, which would overflow for pairs such as the minimum and
// 1.
template <class T>
int Compare(const T& a, const T& b) {
  return (a > b) - (a < b);
}

// Random integers that favour the edges, where sign and carry faults show.
template <class T>
T RandomInteger(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      // For narrow types some entries coincide: as int8_t, 255 becomes -1 and 256 becomes 0. For
      // wider types these two sit on either side of the carry into the second byte.
      const T edges[] = {std::numeric_limits<T>::min(),
                         std::numeric_limits<T>::max(),
                         T(0),
                         T(1),
                         static_cast<T>(-1),
                         static_cast<T>(255),
                         static_cast<T>(256)};
      return edges[rng() % std::size(edges)];
    }
    case 1:
      // Small values from -256 to 255; for unsigned types the negative ones wrap to the top of the
      // range.
      return static_cast<T>(static_cast<int64_t>(rng() % 512) - 256);
    // Half of all draws land here and take the low bits of the generator's output.
    default:
      return static_cast<T>(rng());
  }
}

// `descending` only turns the expected order round; it does not set the flag. The caller must pass
// kKeyDescending in `flags` as well, or the two disagree.
template <class T>
void ExpectIntegerOrder(KeyType type, uint16_t flags, bool descending) {
  const auto width = static_cast<uint16_t>(sizeof(T));
  const FileDef def =
      Parse(DefinitionBuilder(20).Segment(3, width, flags | kKeyExtendedType, type).Bytes());
  ExpectOrderPreserved<T>(
      def, 0, 4000, RandomInteger<T>, [](const T& v) { return LittleEndian(v); },
      [&](const T& a, const T& b) { return descending ? Compare(b, a) : Compare(a, b); });
}

// For int16_t, -1 is stored as FF FF and becomes 7F FF once the sign bit is flipped, while 0
// becomes 80 00, so -1 sorts first.
TEST(SortableKey, SignedIntegersOrderNumerically) {
  ExpectIntegerOrder<int8_t>(KeyType::kInteger, 0, false);
  ExpectIntegerOrder<int16_t>(KeyType::kInteger, 0, false);
  ExpectIntegerOrder<int32_t>(KeyType::kInteger, 0, false);
  ExpectIntegerOrder<int64_t>(KeyType::kInteger, 0, false);
}

// The byte reversal is what matters here: 255 is stored as FF 00 and 256 as 00 01, which would
// sort the wrong way round; reversed they are 00 FF and 01 00.
TEST(SortableKey, UnsignedBinaryOrdersNumerically) {
  ExpectIntegerOrder<uint8_t>(KeyType::kUnsigned, 0, false);
  ExpectIntegerOrder<uint16_t>(KeyType::kUnsigned, 0, false);
  ExpectIntegerOrder<uint32_t>(KeyType::kUnsigned, 0, false);
  ExpectIntegerOrder<uint64_t>(KeyType::kUnsigned, 0, false);

  // Any length: three bytes.
  const FileDef def = Parse(DefinitionBuilder(10).Segment(1, 3, kKeyExtendedType, 14).Bytes());
  // The mask keeps each value within three bytes. A larger one would lose its top byte in the
  // encoding but not in Compare, and the orders would differ.
  ExpectOrderPreserved<uint32_t>(
      def, 0, 4000, [](std::mt19937_64& rng) { return static_cast<uint32_t>(rng() & 0xFFFFFF); },
      [](const uint32_t& v) { return LittleEndian(v, 3); }, Compare<uint32_t>);
}

// The complement comes after the sign flip: int16_t 1 goes from 80 01 to 7F FE and -1 from 7F FF
// to 80 00, so 1 now sorts before -1.
TEST(SortableKey, DescendingReversesEveryType) {
  ExpectIntegerOrder<int16_t>(KeyType::kInteger, kKeyDescending, true);
  ExpectIntegerOrder<int64_t>(KeyType::kInteger, kKeyDescending, true);
  ExpectIntegerOrder<uint32_t>(KeyType::kUnsigned, kKeyDescending, true);

  const FileDef def = Parse(DefinitionBuilder(10).Segment(1, 4, kKeyDescending).Bytes());
  ExpectOrderPreserved<std::string>(
      def, 0, 4000,
      [](std::mt19937_64& rng) {
        std::string s(4, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
      },
      [](const std::string& s) { return s; },
      [](const std::string& a, const std::string& b) {
        // The arguments are swapped to expect the reverse order. Complementing reverses strings
        // correctly because both have the same fixed length.
        return Sign(std::memcmp(b.data(), a.data(), 4));
      });
}

// `alphabet` must not be empty, since its size is the divisor. Small alphabets make shared
// prefixes and ties common.
std::string RandomText(std::mt19937_64& rng, const std::string& alphabet, std::size_t length) {
  std::string s(length, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

TEST(SortableKey, StringsCompareByteByByte) {
  const FileDef def = Parse(DefinitionBuilder(10).Segment(1, 5, 0).Bytes());
  // The count 13 takes in the literal's own terminating zero, so with the one appended zero is
  // drawn twice as often as the others. The bytes 80 and FF would sort before 7F if chars were
  // compared as signed.
  const std::string alphabet = std::string("aAbBzZ 09\x7f\x80\xff", 13) + '\0';
  ExpectOrderPreserved<std::string>(
      def, 0, 4000, [&](std::mt19937_64& rng) { return RandomText(rng, alphabet, 5); },
      [](const std::string& s) { return s; },
      [](const std::string& a, const std::string& b) {
        return Sign(std::memcmp(a.data(), b.data(), 5));
      });
}

TEST(SortableKey, CaseInsensitiveFoldsLettersOnly) {
  const FileDef def = Parse(DefinitionBuilder(10).Segment(1, 4, kKeyCaseInsensitive).Bytes());
  // Letters of both cases beside the characters between and around the two alphabets.
  const std::string alphabet = "aAbByYzZ@[`{ 0\xe4\xc4";
  // The expected order has its own folding, so it does not lean on the code under test.
  const auto fold = [](std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  };
  ExpectOrderPreserved<std::string>(
      def, 0, 4000, [&](std::mt19937_64& rng) { return RandomText(rng, alphabet, 4); },
      [](const std::string& s) { return s; },
      [&](const std::string& a, const std::string& b) {
        return Sign(std::memcmp(fold(a).data(), fold(b).data(), 4));
      });

  const KeyDef& key = def.keys[0];
  EXPECT_EQ(SortableKey(def, key, Bytes("abYz")), SortableKey(def, key, Bytes("ABYZ")));
  // Shows the direction of folding: 'z' (7A) becomes 'Z' (5A) and sorts before '[' (5B). Folding
  // to lower case would put it after.
  EXPECT_LT(SortableKey(def, key, Bytes("zzzz")), SortableKey(def, key, Bytes("[AAA")));
  // E4 and C4 differ by 20 hex, just as 'a' and 'A' do, yet must stay distinct. The literals are
  // split because a hex escape would otherwise swallow the following A's as digits.
  EXPECT_NE(SortableKey(def, key,
                        Bytes("\xe4"
                              "AAA")),
            SortableKey(def, key,
                        Bytes("\xc4"
                              "AAA")));
}

TEST(SortableKey, CollatedKeysFollowTheSequenceWeights) {
  // A sequence that sorts letters before digits, ignores case, and leaves the rest after.
  const std::string rank = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> bytes = DefinitionBuilder(10).Segment(2, 3, kKeyAltCollate).Bytes();
  const std::size_t seqAt = bytes.size();
  // The sequence block is appended by hand after the built definition: nine bytes of name, then
  // one weight per byte value. The loops below write up to 264 bytes past `seqAt`, so kAltSeqSize
  // has to cover that.
  bytes.resize(seqAt + kAltSeqSize, 0);
  std::memcpy(&bytes[seqAt], "DIGITLAST", 9);
  // Unranked bytes share one weight above all ranked ones, which run from 10 hex for 'a' to 33 hex
  // for '9'.
  for (int b = 0; b < 256; ++b) bytes[seqAt + 9 + b] = 0xF0;
  for (std::size_t i = 0; i < rank.size(); ++i) {
    bytes[seqAt + 9 + static_cast<uint8_t>(rank[i])] = static_cast<uint8_t>(0x10 + i);
    if (rank[i] >= 'a' && rank[i] <= 'z') {
      bytes[seqAt + 9 + static_cast<uint8_t>(rank[i] - 'a' + 'A')] = static_cast<uint8_t>(0x10 + i);
    }
  }
  const FileDef def = Parse(bytes);
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Draws ranked characters only; for others `rank.find` would give no position to compare.
  ExpectOrderPreserved<std::string>(
      def, 0, 4000, [](std::mt19937_64& rng) { return RandomText(rng, "aAbmMzZ059", 3); },
      [](const std::string& s) { return s; },
      [&](const std::string& a, const std::string& b) {
        for (std::size_t i = 0; i < 3; ++i) {
          const auto ra = rank.find(lower(a[i])), rb = rank.find(lower(b[i]));
          if (ra != rb) return ra < rb ? -1 : 1;
        }
        return 0;
      });
}

// The segments lie in the record in a different order from the key. SortableKey goes by segment
// order and lengths, not offsets, so the encoder below joins the fields in key order.
TEST(SortableKey, SegmentsOrderAsATuple) {
  // A 3-byte string, a descending signed 16-bit integer, a 4-byte case-insensitive string.
  const FileDef def =
      Parse(DefinitionBuilder(30)
                .Segment(11, 3, kKeySegmented)
                .Segment(1, 2, kKeySegmented | kKeyExtendedType | kKeyDescending, KeyType::kInteger)
                .Segment(20, 4, kKeyCaseInsensitive)
                .Bytes());
  struct Tuple {
    std::string text;
    int16_t number;
    std::string folded;
  };
  ExpectOrderPreserved<Tuple>(
      def, 0, 6000,
      [](std::mt19937_64& rng) {
        // Few possible values per field, so earlier fields often tie and the later segments get to
        // decide.
        return Tuple{RandomText(rng, "ab", 3),
                     static_cast<int16_t>(static_cast<int>(rng() % 5) - 2),
                     RandomText(rng, "aAbB", 4)};
      },
      [](const Tuple& t) { return t.text + LittleEndian(t.number) + t.folded; },
      [](const Tuple& a, const Tuple& b) {
        if (int c = a.text.compare(b.text); c != 0) return c;
        // The number segment is descending, so the larger number comes first.
        if (a.number != b.number) return a.number > b.number ? -1 : 1;
        std::string fa = a.folded, fb = b.folded;
        for (auto* s : {&fa, &fb}) {
          for (char& c : *s) c = static_cast<char>(c == 'a' ? 'A' : c == 'b' ? 'B' : c);
        }
        return fa.compare(fb);
      });
}

TEST(SortableKey, ShortValueReadsAsZeroPadded) {
  const FileDef def = Parse(DefinitionBuilder(10).Segment(1, 4, 0).Bytes());
  // The explicit length 4 keeps the two zero bytes, which a plain literal would lose.
  EXPECT_EQ(SortableKey(def, def.keys[0], Bytes("ab")), std::string("ab\0\0", 4));
}

// The history file: key 3 compares Long1 as unsigned, so -1 (FF FF FF FF) follows 1.
TEST(SortableKey, HistoryKeyThreeOrdersMinusOneAfterOne) {
  std::vector<uint8_t> def241 = DefinitionBuilder(241, 1024)
                                    .Segment(1, 6, kKeyModifiable)
                                    .Segment(7, 30, 3)
                                    .Segment(37, 30, 3)
                                    .Segment(222, 4, 259, 14)
                                    .Segment(226, 4, 259, 14)
                                    .Bytes();
  const FileDef def = Parse(def241);
  std::vector<uint8_t> one(241, ' '), minusOne(241, ' ');
  const std::string longOne = LittleEndian(int32_t{1}), longMinusOne = LittleEndian(int32_t{-1});
  // Segment positions count from one, so position 222 is index 221.
  std::memcpy(&one[221], longOne.data(), 4);
  std::memcpy(&minusOne[221], longMinusOne.data(), 4);
  const KeyDef& key3 = def.keys[3];
  const std::string v1 = KeyValue(key3, one), vm1 = KeyValue(key3, minusOne);
  EXPECT_EQ(vm1, "\xff\xff\xff\xff");
  EXPECT_LT(SortableKey(def, key3, Bytes(v1)), SortableKey(def, key3, Bytes(vm1)));
}

TEST(KeyValue, ConcatenatesSegmentsInKeyOrder) {
  const FileDef def = Parse(DefinitionBuilder(12)
                                .Segment(9, 3, kKeySegmented)
                                .Segment(1, 2, kKeySegmented)
                                .Segment(12, 1, 0)
                                .Bytes());
  const std::string record = "abcdefghijkl";
  // Positions 9 to 11 give "ijk", 1 and 2 give "ab", and 12 gives "l".
  EXPECT_EQ(KeyValue(def.keys[0], Bytes(record)), "ijkabl");
  // A record shorter than the key reaches reads as zero bytes there, never past the view.
  EXPECT_EQ(KeyValue(def.keys[0], Bytes("abcdefghij")), std::string("ij\0ab\0", 6));
}

TEST(IsNullKey, WholeKeyMustEqualTheNullByte) {
  const FileDef def = Parse(DefinitionBuilder(8)
                                .Segment(1, 2, kKeySegmented | kKeyNull, 0, ' ')
                                .Segment(5, 2, kKeyNull, 0, ' ')
                                .Segment(1, 2, 0, 0, ' ')
                                .Bytes());
  const struct {
    const char* record;
    bool null;
  } cases[] = {
      {"  xx  yy", true},   // bytes outside the key do not matter
      {"  xx y y", false},  // one byte of the second segment differs
      {"a xx    ", false},
      {"\0\0xx\0\0yy", false},
  };
  for (const auto& c : cases) {
    // The length is given because the last case holds zero bytes. Those are not a null key either:
    // the null byte here is a space.
    const std::string record(c.record, 8);
    EXPECT_EQ(IsNullKey(def.keys[0], Bytes(record)), c.null) << c.record;
    // This key covers two spaces in the first record, but without kKeyNull the bytes do not
    // matter.
    EXPECT_FALSE(IsNullKey(def.keys[1], Bytes(record))) << "not a null key";
  }
}

// A read compares each stored key column with its record in place: for every kind of segment
// that must say yes exactly to the column StoredKeyColumn builds, and no to any other bytes.
TEST(StoredKeyColumnIs, AgreesWithTheColumnBuiltForEveryKindOfSegment) {
  const FileDef def = Parse(
      DefinitionBuilder(26)
          .Segment(1, 3, kKeySegmented | kKeyDuplicates)  // a string as it is, then
          .Segment(4, 2, kKeyDuplicates | kKeyExtendedType, KeyType::kInteger)  // a signed one
          .Segment(6, 4, kKeyCaseInsensitive)
          .Segment(10, 3, kKeyAltCollate)
          .Segment(13, 2, kKeyDescending | kKeyExtendedType, KeyType::kUnsigned)
          .Segment(15, 3, kKeyDescending)
          .Segment(22, 5, kKeyNull | kKeyDuplicates)  // reaches past the records' end
          .AltSeq('Q')
          .Bytes());
  // Seven segments make six keys, as the first two form one key.
  ASSERT_EQ(def.keys.size(), 6u);
  std::mt19937_64 rng(20261225u);
  std::string column;
  for (int round = 0; round < 300; ++round) {
    std::string record = RandomText(rng, "aAzZ 0\x80\xff", 24);
    // The last key covers these three bytes and two past the record's end, which read as zero, so
    // all five are zero. The alphabet has no zero byte, so other rounds never give a null key.
    if (round % 3 == 0) record.replace(21, 3, 3, '\0');  // the null key leaves it out
    // The varying shift gives ids of many magnitudes, so high and low suffix bytes both get
    // exercised.
    const auto id = static_cast<int64_t>(rng() >> (round % 40));
    for (const KeyDef& key : def.keys) {
      if (!StoredKeyColumn(def, key, Bytes(record), id, column)) {
        EXPECT_TRUE(StoredKeyColumnIs(def, key, Bytes(record), id, std::nullopt));
        EXPECT_FALSE(StoredKeyColumnIs(def, key, Bytes(record), id, Bytes(record).first(5)));
        continue;
      }
      ASSERT_TRUE(StoredKeyColumnIs(def, key, Bytes(record), id, Bytes(column))) << round;
      EXPECT_FALSE(StoredKeyColumnIs(def, key, Bytes(record), id, std::nullopt));
      // One byte too few, then one too many: a matching prefix is not enough.
      EXPECT_FALSE(
          StoredKeyColumnIs(def, key, Bytes(record), id, Bytes(column).first(column.size() - 1)));
      EXPECT_FALSE(StoredKeyColumnIs(def, key, Bytes(record), id, Bytes(column + '\0')));
      // Without duplicates the id is not part of the column, so another id would still match.
      if (key.duplicates) {
        EXPECT_FALSE(StoredKeyColumnIs(def, key, Bytes(record), id + 1, Bytes(column)));
      }
      for (std::size_t at = 0; at < column.size(); ++at) {
        std::string changed = column;
        // Flips a single bit, a different one from round to round. The stored side is not folded,
        // so even a change from 'A' to 'a' must be noticed.
        changed[at] = static_cast<char>(changed[at] ^ (1 << (round % 8)));
        EXPECT_FALSE(StoredKeyColumnIs(def, key, Bytes(record), id, Bytes(changed)))
            << "round " << round << ", byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace recmgr
