// The file-presence test the upgrade run starts with.
#pragma once

#include <cstdint>
#include <string>

namespace reform {

// -1 when the name pattern names at least one existing regular file, 0 otherwise (no
// such file, only directories match, a directory on the way is missing, or any other error).
// The pattern may carry a directory part ('/' or '\' separated, a drive prefix such as
// "C:" is ignored) and the wildcards '*' (any run of characters) and '?' (one character) in its
// last component; case is not significant. It ends at its first zero byte, if any. The caller's
// text is not changed.
int16_t FileExists(const std::string& spec);

}  // namespace reform
