#include "reform/status_text.h"

#include <string_view>

#include "rmcall/status.h"

namespace reform {

std::string DescribeStatus(int16_t status) {
  std::string text = "status " + std::to_string(status);
  const std::string_view reading = rmcall::StatusReading(status);
  if (!reading.empty()) text.append(" (").append(reading).append(")");
  return text;
}

}  // namespace reform
