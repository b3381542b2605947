// The statuses our record manager answers: the call boundary's own list (rmcall/status.h), taken
// in under the contract's names.
#pragma once

#include "rmcall/status.h"

namespace recmgr {

using namespace rmcall::statuses;

}  // namespace recmgr
