// What the fuzz target's two modes share: a call through BTRV with its buffers as exact-size heap
// allocations, the check that no call hands back a data length past its buffer, and a tally of
// (operation, status) over every call, written at exit when BTRV_FUZZ_TALLY names a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace btrv_fuzz {

[[noreturn]] void Fail(const std::string& what);

// Calls BTRV with `data` and `key` as they are (each already an allocation of its own size),
// checks the data length it hands back, and counts the call in the tally. Answers the status.
int16_t Call(int16_t op, std::span<uint8_t> block, std::span<uint8_t> data, int16_t& dataLen,
             std::span<uint8_t> key, int16_t keyNum);

// Starts the tally when BTRV_FUZZ_TALLY is set; it is written when the process exits.
void StartTally();

// While one lives, the calls are counted under the mode it names ("raw", "records").
class TallyMode {
 public:
  explicit TallyMode(const char* mode);
  ~TallyMode();
  TallyMode(const TallyMode&) = delete;
  TallyMode& operator=(const TallyMode&) = delete;

 private:
  const char* previous_;
};

}  // namespace btrv_fuzz
