// What the upgrade run says when the file-presence test finds no history file: "nothing to do"
// is the answer only when there truly is none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reform {

// Empty when the working directory holds no history file at all (the run has nothing to do and
// ends with 0). Otherwise the lines to say before the run ends with exit 1 (`program` names the
// run): for something under the history file's name that is no regular file (a directory, a
// named pipe, a device, a loop of symbolic links), what it is; for the file an earlier run kept
// with no new history file beside it (a run stopped between its rename and its create, or one
// whose create failed), the state and the command that goes back.
std::vector<std::string> NoHistoryFileFound(std::string_view program);

}  // namespace reform
