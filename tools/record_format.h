// One field of a history record as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "reform/hist_layouts.h"

namespace tools {

// Texts quoted (non-printable bytes as \xNN), integers in decimal, fixed-point numbers with
// four decimals ("-1234.5678").
std::string FormatField(const reform::FieldInfo& field, std::span<const uint8_t> record);

// A fixed-point value (the number times 10 000) with four decimals; exact for every value.
std::string FormatFixed(int64_t raw);

}  // namespace tools
