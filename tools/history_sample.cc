/*
 * Makes sample history records from a seed and a record number, and the order to insert them in.
 * Each record has its own generator, so it can be made alone and in any order. SampleRecord fills
 * the oldest layout, carries it up to the newest with the reform functions and cuts the bytes to
 * the layout asked for, so one seed and index give matching records in the different layouts.
 */
#include "tools/history_sample.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "reform/hist_layouts.h"

namespace tools {
namespace {

// A small, portable generator: the same numbers for the same seed on every platform.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state only steps by a constant, wrapping at 64 bits; the mixing below works on a copy
    // and never feeds back into it.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
  uint64_t Below(uint64_t n) { return Next() % n; }
  template <class T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Size and order of these tables are part of the output: a changed entry count changes what the
// same draw picks, and so the samples of existing seeds.
constexpr std::array<std::string_view, 12> kSurnames = {
    "Miller",    "Okafor",  "Lindqvist", "Moreau",   "Novak",  "Tanaka",
    "Fernandes", "O'Brien", "Schmidt",   "Kowalski", "Haddad", "Van der Berg"};
constexpr std::array<std::string_view, 10> kFirstNames = {"Anna",  "Ben", "Chloe", "Dev", "Emil",
                                                          "Farah", "Gus", "Hana",  "Ivo", "Jade"};
constexpr std::array<std::string_view, 8> kStreets = {"Mill Lane",   "High Street",  "Station Road",
                                                      "Church Walk", "Harbour View", "Elm Close",
                                                      "Quarry Hill", "Market Square"};
constexpr std::array<std::string_view, 8> kTowns = {"Northbridge", "Eastwick", "Lowmoor", "Ashford",
                                                    "Kingsport",   "Redcliff", "Oakham",  "Selby"};
constexpr std::array<std::string_view, 6> kNotes = {"",
                                                    "paid in full",
                                                    "second reminder sent",
                                                    "moved, new address pending",
                                                    "account closed",
                                                    "query open"};
constexpr std::array<std::string_view, 5> kCodes = {"A", "B7", "CX-12", "", "ZZZZZZZ"};

template <std::size_t N>
void SetText(reform::Text<N>& field, std::string_view text) {
  // Blanks go in first, so a short text is padded and no terminator is written; a text longer than
  // N is cut.
  field.fill(' ');
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

// Mostly ordinary values, now and then the extremes of the type.
template <class T>
T Number(SplitMix64& rng, T ordinaryLimit) {
  // Four of the sixteen outcomes are edge values. T must be signed, for the -1 below.
  switch (rng.Below(16)) {
    case 0:
      return std::numeric_limits<T>::min();
    case 1:
      return std::numeric_limits<T>::max();
    case 2:
      return T{-1};
    case 3:
      return T{0};
    default: {
      // With a limit of 500 the span is 1001, the draw 0 to 1000 and the result -500 to 500. The
      // subtraction is done in signed 64 bits, so a draw below the limit becomes negative instead
      // of wrapping.
      const auto span = static_cast<uint64_t>(ordinaryLimit) * 2 + 1;
      return static_cast<T>(static_cast<int64_t>(rng.Below(span)) -
                            static_cast<int64_t>(ordinaryLimit));
    }
  }
}

// Unique across indexes: "A00000" to "Z99999"; every 50th record a short lower-case one
// ("b", "ab", ...), which no other identifier can equal.
std::string Identifier(uint64_t index) {
  if (index % 50 == 7) {
    std::string id;
    // Counts in letters without a zero digit, hence the n - 1: index 7 gives n = 1 and "a", index
    // 57 "b", index 1307 gives n = 27 and "aa".
    for (uint64_t n = index / 50 + 1; n > 0; n = (n - 1) / 26) {
      id.insert(id.begin(), static_cast<char>('a' + (n - 1) % 26));
    }
    return id;
  }
  char id[8];
  // Index 123456 gives "B23456". The letter starts over at 'A' from index 2,600,000, which is why
  // kMaxSampleRecords stops there.
  std::snprintf(id, sizeof id, "%c%05llu", static_cast<char>('A' + index / 100000 % 26),
                static_cast<unsigned long long>(index % 100000));
  return id;
}

// Fields draw from one generator in turn, and Number draws once or twice. A call added, removed or
// moved changes the values of the fields after it.
void FillV1(HistRecV1& r, SplitMix64& rng, uint64_t index) {
  SetText(r.HistId, Identifier(index));
  SetText(r.Text1, std::string(rng.Pick(kSurnames)) + ", " + std::string(rng.Pick(kFirstNames)));
  SetText(r.Text2, std::to_string(1 + rng.Below(250)) + " " + std::string(rng.Pick(kStreets)));
  SetText(r.Text3, rng.Pick(kTowns));
  SetText(r.Text4, "+44 " + std::to_string(1000000 + rng.Below(9000000)));
  SetText(r.Text5, rng.Pick(kNotes));
  SetText(r.Text6, rng.Pick(kCodes));
  r.Int1 = Number<int16_t>(rng, 500);
  r.Int2 = Number<int16_t>(rng, 12);
  r.Int3 = Number<int16_t>(rng, 3000);
  r.Int4 = Number<int16_t>(rng, 1);
  r.Fixed1 = Number<int64_t>(rng, 99'999'999'999);  // up to 9 999 999.9999
  r.Fixed2 = Number<int64_t>(rng, 5'000'000);
  r.Int5 = Number<int16_t>(rng, 100);
  r.Fixed3 = Number<int64_t>(rng, 10'000);
  r.Fixed4 = Number<int64_t>(rng, 123'456'789);
  r.Fixed5 = Number<int64_t>(rng, 1'000'000'000'000);
  SetText(r.Text7, "REF/" + std::to_string(index));
  r.Long1 = Number<int32_t>(rng, 2'000'000);
  r.Long2 = Number<int32_t>(rng, 20'000'000);
}

}  // namespace

std::vector<uint8_t> SampleRecord(int layout, uint64_t seed, uint64_t index) {
  // The factor is far larger than a record number, so neighbouring seeds do not overlap: seed 1
  // starts at 0x100000001B3, beyond the highest index of seed 0.
  SplitMix64 rng(seed * 0x100000001B3ULL + index);
  HistRecV3 record{};
  HistRecV1 v1{};
  FillV1(v1, rng, index);
  HistRecV2 v2{};
  reform::CarryToV2(v1, v2);
  // Set after the carry, so the sampled value stands whatever the carry put there; Text8 below
  // follows the same order.
  v2.Int6 = Number<int16_t>(rng, 9);
  reform::CarryToV3(v2, record);
  SetText(record.Text8, rng.Pick(kCodes));

  std::vector<uint8_t> bytes(sizeof(HistRecV3));
  std::memcpy(bytes.data(), &record, sizeof record);
  // The cut works only while each shorter layout is the beginning of the longer one, byte for
  // byte. A layout other than 1 or 2 keeps the full length.
  bytes.resize(layout == 1   ? sizeof(HistRecV1)
               : layout == 2 ? sizeof(HistRecV2)
                             : sizeof(HistRecV3));
  return bytes;
}

std::vector<uint64_t> SampleOrder(uint64_t count, uint64_t seed) {
  std::vector<uint64_t> order(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = i;
  SplitMix64 rng(seed ^ 0x5DEECE66DULL);
  // Fisher-Yates from the end: place i - 1 takes one of the first i entries, possibly its own, and
  // is then settled. With 0 or 1 records the loop does not run, so Below never gets 0.
  for (uint64_t i = count; i > 1; --i) std::swap(order[i - 1], order[rng.Below(i)]);
  return order;
}

}  // namespace tools
