#include "reform/status_text.h"

#include "platform/names.h"
#include "recmgr/server_problems.h"
#include "rmcall/status.h"

namespace reform {
namespace {

using namespace rmcall::statuses;

// The statuses a server can be behind; any other says all there is to say.
bool MayComeFromServer(int16_t status) {
  return status == kStatusIoError || status == kStatusFileNotFound || status == kStatusNotOurFile ||
         status == kStatusAccessDenied || status == kStatusCreateIoError ||
         status == kStatusDiskFull;
}

}  // namespace

std::string DescribeStatus(int16_t status) {
  std::string text = "status " + std::to_string(status);
  const std::string_view reading = rmcall::StatusReading(status);
  if (!reading.empty()) text.append(" (").append(reading).append(")");
  return text;
}

std::string DescribeFileFailure(int16_t status, std::string_view name) {
  std::string text = DescribeStatus(status);
  if (!MayComeFromServer(status)) return text;
  const platform::ResolvedName resolved = platform::ResolveName(name);
  if (resolved.status != platform::NameStatus::kOk) return text;
  // A file that is not there was not found, unless a create sent it to a server.
  if (!resolved.exists && status == kStatusFileNotFound) return text;
  const std::string why =
      resolved.exists ? recmgr::ServerFileProblem(resolved.path) : recmgr::ServerSettingProblem();
  return why.empty() ? text : text + ": " + why;
}

}  // namespace reform
