// The statuses our record manager answers: the call boundary's own list (rmcall/status.h), as a
// type of their own inside the record manager. A Status cannot be dropped ([[nodiscard]]) nor
// mixed up with an SQLite result code (an int): it is made only from the list, or explicitly
// from a number, and turned back into the number only where it crosses the boundary.
#pragma once

#include <cstdint>
#include <ostream>

#include "rmcall/status.h"

namespace recmgr {

class [[nodiscard]] Status {
 public:
  constexpr explicit Status(int16_t code) : code_(code) {}

  constexpr int16_t code() const { return code_; }
  constexpr bool ok() const { return code_ == rmcall::kStatusOk; }
  friend constexpr bool operator==(Status, Status) = default;

 private:
  int16_t code_;
};

// kStatusOk, kStatusIoError, ... as Status values.
#define RECMGR_STATUS_CONSTANT(name, number, reading) inline constexpr Status name{number};
RMCALL_STATUSES(RECMGR_STATUS_CONSTANT)
#undef RECMGR_STATUS_CONSTANT

// How test failure messages show a status. There is deliberately no operator<<: a status that
// leaves the record manager is its code().
inline void PrintTo(Status status, std::ostream* out) {
  *out << "status " << status.code();
}

}  // namespace recmgr
