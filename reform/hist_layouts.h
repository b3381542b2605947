// The history record in its three layouts.
//
// Each layout is the one before it with one field appended, so every field keeps its offset.
// Fields follow one another without padding or alignment; numbers are little-endian. Texts are
// fixed-width byte arrays (no terminator, may hold any byte); 16- and 32-bit integers are signed;
// the Fixed fields are signed 64-bit integers holding the value times 10 000.
//
// The field lists are written once, as X-macros, and expand into the structures, the carrying
// code and the field tables that the tools use for decoding.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "the history records are stored little-endian and mapped directly");

namespace reform {

template <std::size_t N>
using Text = std::array<char, N>;

}  // namespace reform

// X(kind, type, name) for every field of layout 1, in record order.
#define HISTREC_V1_FIELDS(X)        \
  X(kText, reform::Text<6>, HistId) \
  X(kText, reform::Text<30>, Text1) \
  X(kText, reform::Text<30>, Text2) \
  X(kText, reform::Text<30>, Text3) \
  X(kText, reform::Text<18>, Text4) \
  X(kText, reform::Text<30>, Text5) \
  X(kText, reform::Text<7>, Text6)  \
  X(kInt16, int16_t, Int1)          \
  X(kInt16, int16_t, Int2)          \
  X(kInt16, int16_t, Int3)          \
  X(kInt16, int16_t, Int4)          \
  X(kFixed, int64_t, Fixed1)        \
  X(kFixed, int64_t, Fixed2)        \
  X(kInt16, int16_t, Int5)          \
  X(kFixed, int64_t, Fixed3)        \
  X(kFixed, int64_t, Fixed4)        \
  X(kFixed, int64_t, Fixed5)        \
  X(kText, reform::Text<20>, Text7) \
  X(kInt32, int32_t, Long1)         \
  X(kInt32, int32_t, Long2)

// Layout 2 appends Int6; layout 3 appends Text8.
#define HISTREC_V2_FIELDS(X) HISTREC_V1_FIELDS(X) X(kInt16, int16_t, Int6)
#define HISTREC_V3_FIELDS(X) HISTREC_V2_FIELDS(X) X(kText, reform::Text<10>, Text8)

#define HISTREC_DECLARE_FIELD(kind, type, name) type name;

#pragma pack(push, 1)
struct HistRecV1 {
  HISTREC_V1_FIELDS(HISTREC_DECLARE_FIELD)
};
struct HistRecV2 {
  HISTREC_V2_FIELDS(HISTREC_DECLARE_FIELD)
};
struct HistRecV3 {
  HISTREC_V3_FIELDS(HISTREC_DECLARE_FIELD)
};
#pragma pack(pop)

namespace reform {

inline constexpr int16_t kRecLenV1 = 229;
inline constexpr int16_t kRecLenV2 = 231;
inline constexpr int16_t kRecLenV3 = 241;

enum class FieldKind { kText, kInt16, kInt32, kFixed };

struct FieldInfo {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
  FieldKind kind;
};

#define HISTREC_INFO_V3(kind, type, name) \
  FieldInfo{#name, offsetof(HistRecV3, name), sizeof(type), FieldKind::kind},

// Every field of the latest layout; layouts 1 and 2 are its first 20 and 21 entries.
inline constexpr FieldInfo kHistFields[] = {HISTREC_V3_FIELDS(HISTREC_INFO_V3)};
inline constexpr std::size_t kFieldCountV1 = 20;
inline constexpr std::size_t kFieldCountV2 = 21;
inline constexpr std::size_t kFieldCountV3 = 22;

#undef HISTREC_INFO_V3

// The fields of the layout whose records are `recLen` bytes long; empty for any other length.
inline std::span<const FieldInfo> FieldsForRecordLength(std::size_t recLen) {
  switch (recLen) {
    case kRecLenV1:
      return {kHistFields, kFieldCountV1};
    case kRecLenV2:
      return {kHistFields, kFieldCountV2};
    case kRecLenV3:
      return {kHistFields, kFieldCountV3};
    default:
      return {};
  }
}

// The layout (1, 2 or 3) whose records are `length` bytes long; 0 for any other length.
constexpr int LayoutOfRecordLength(std::size_t length) {
  return length == kRecLenV1 ? 1 : length == kRecLenV2 ? 2 : length == kRecLenV3 ? 3 : 0;
}

// Carrying a record to the next layout: every field of the old layout is assigned to the field
// of the same name, unchanged (texts byte for byte, numbers as whole units, no conversion); the
// added field gets its fixed value.
#define HISTREC_CARRY_FIELD(kind, type, name) next.name = old.name;

inline void CarryToV2(const HistRecV1& old, HistRecV2& next) {
  HISTREC_V1_FIELDS(HISTREC_CARRY_FIELD)
  next.Int6 = 0;
}

inline void CarryToV3(const HistRecV2& old, HistRecV3& next) {
  HISTREC_V2_FIELDS(HISTREC_CARRY_FIELD)
  next.Text8.fill(' ');
}

#undef HISTREC_CARRY_FIELD

// The bytes of a record of `layout` (1 or 2), `old` exactly that layout's length, carried to the
// next layout into the start of `out`, which holds at least the next layout's length; returns
// that length.
inline std::size_t CarryBytesToNextLayout(int layout, std::span<const uint8_t> old,
                                          std::span<uint8_t> out) {
  const auto carry = [&](auto from, auto to, auto carryTo) {
    std::memcpy(&from, old.data(), sizeof from);
    carryTo(from, to);
    std::memcpy(out.data(), &to, sizeof to);
    return sizeof to;
  };
  if (layout == 1) return carry(HistRecV1{}, HistRecV2{}, CarryToV2);
  return carry(HistRecV2{}, HistRecV3{}, CarryToV3);
}

}  // namespace reform

// Sizes and offsets as the files hold them.
static_assert(sizeof(HistRecV1) == reform::kRecLenV1);
static_assert(sizeof(HistRecV2) == reform::kRecLenV2);
static_assert(sizeof(HistRecV3) == reform::kRecLenV3);
static_assert(offsetof(HistRecV1, HistId) == 0);
static_assert(offsetof(HistRecV1, Text1) == 6);
static_assert(offsetof(HistRecV1, Text2) == 36);
static_assert(offsetof(HistRecV1, Text3) == 66);
static_assert(offsetof(HistRecV1, Text4) == 96);
static_assert(offsetof(HistRecV1, Text5) == 114);
static_assert(offsetof(HistRecV1, Text6) == 144);
static_assert(offsetof(HistRecV1, Int1) == 151);
static_assert(offsetof(HistRecV1, Int2) == 153);
static_assert(offsetof(HistRecV1, Int3) == 155);
static_assert(offsetof(HistRecV1, Int4) == 157);
static_assert(offsetof(HistRecV1, Fixed1) == 159);
static_assert(offsetof(HistRecV1, Fixed2) == 167);
static_assert(offsetof(HistRecV1, Int5) == 175);
static_assert(offsetof(HistRecV1, Fixed3) == 177);
static_assert(offsetof(HistRecV1, Fixed4) == 185);
static_assert(offsetof(HistRecV1, Fixed5) == 193);
static_assert(offsetof(HistRecV1, Text7) == 201);
static_assert(offsetof(HistRecV1, Long1) == 221);
static_assert(offsetof(HistRecV1, Long2) == 225);
static_assert(offsetof(HistRecV2, Long2) == 225);
static_assert(offsetof(HistRecV2, Int6) == 229);
static_assert(offsetof(HistRecV3, Int6) == 229);
static_assert(offsetof(HistRecV3, Text8) == 231);
