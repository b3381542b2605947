// Errors of the run-time environment, as distinct from record-manager statuses (which stay in
// BtrStatus and are never raised). A program that lets one escape prints what() and ends
// non-zero.
#pragma once

#include <stdexcept>
#include <string>

namespace btrlib {

class RuntimeEnvironmentError : public std::runtime_error {
 public:
  explicit RuntimeEnvironmentError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace btrlib
