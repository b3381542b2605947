/*
 * Turns one field of a raw record into text, chosen by the field's kind and read at its offset.
 * Bounds are not checked: the record must reach to the end of the field.
 */
#include "tools/record_format.h"

#include <cstring>
#include <string_view>

#include "tools/tool_support.h"

namespace tools {

std::string FormatFixed(int64_t raw) {
  // The magnitude as unsigned, so that the most negative value has one too.
  const uint64_t magnitude = raw < 0 ? ~static_cast<uint64_t>(raw) + 1 : static_cast<uint64_t>(raw);
  // Four decimals, padded with zeros on the left: 5 gives 0.0005 and -12345 gives -1.2345.
  std::string fraction = std::to_string(magnitude % 10000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return (raw < 0 ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

std::string FormatField(const reform::FieldInfo& field, std::span<const uint8_t> record) {
  const uint8_t* at = record.data() + field.offset;
  switch (field.kind) {
    case reform::FieldKind::kText:
      return Quoted(std::string_view(reinterpret_cast<const char*>(at), field.width));
    case reform::FieldKind::kInt16: {
      int16_t value;
      // Copied because a field may start at an unaligned offset; the bytes are taken in the
      // machine's own order.
      std::memcpy(&value, at, sizeof value);
      return std::to_string(value);
    }
    case reform::FieldKind::kInt32: {
      int32_t value;
      std::memcpy(&value, at, sizeof value);
      return std::to_string(value);
    }
    case reform::FieldKind::kFixed: {
      int64_t value;
      std::memcpy(&value, at, sizeof value);
      return FormatFixed(value);
    }
  }
  return {};
}

}  // namespace tools
