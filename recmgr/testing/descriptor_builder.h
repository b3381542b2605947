// Builds extended-operation descriptors the way a caller lays them out (little-endian).
#pragma once

#include <cstdint>
#include <vector>

#include "rmcall/little_endian.h"

namespace recmgr::testing {

// Builds descriptors the way a caller lays them out.
class DescriptorBuilder {
 public:
  // The two numbers go into the header as given; the counts of terms and fields start at 0 and
  // grow with the calls below.
  DescriptorBuilder(uint16_t wanted, uint16_t maxExamine) : wanted_(wanted), max_(maxExamine) {}

  // Each term takes 6 bytes plus its value, in call order: a 3-byte value makes 9 bytes.
  DescriptorBuilder& Term(uint8_t type, uint16_t offset, uint8_t comparison,
                          const std::vector<uint8_t>& value) {
    terms_.push_back(type);
    U16(terms_, offset);
    U16(terms_, static_cast<uint16_t>(value.size()));
    terms_.push_back(comparison);
    terms_.insert(terms_.end(), value.begin(), value.end());
    ++termCount_;
    return *this;
  }
  DescriptorBuilder& Field(uint16_t offset, uint16_t length) {
    U16(fields_, offset);
    U16(fields_, length);
    ++fieldCount_;
    return *this;
  }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out;
    // Holds the place of the total length, known only once the fields are in.
    U16(out, 0);
    U16(out, wanted_);
    U16(out, max_);
    U16(out, termCount_);
    out.insert(out.end(), terms_.begin(), terms_.end());
    // The field count follows the terms, so its position shifts with their values; it is written
    // even when 0.
    U16(out, fieldCount_);
    out.insert(out.end(), fields_.begin(), fields_.end());
    // The total includes its own two bytes: one 9-byte term and one field give 8 + 9 + 2 + 4 = 23.
    rmcall::WriteLittle(out, 0, static_cast<uint16_t>(out.size()));
    return out;
  }

  static void U16(std::vector<uint8_t>& out, uint16_t v) {
    // Makes room first, so that the write lands on the two new bytes.
    out.resize(out.size() + 2);
    rmcall::WriteLittle(out, out.size() - 2, v);
  }

 private:
  uint16_t wanted_;
  uint16_t max_;
  uint16_t termCount_ = 0;
  uint16_t fieldCount_ = 0;
  std::vector<uint8_t> terms_;
  std::vector<uint8_t> fields_;
};

}  // namespace recmgr::testing
