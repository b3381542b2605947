// What the upgrade run says when the file-presence test finds no history file: "nothing to do"
// is the answer only when there truly is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reform {

// What to say when the file-presence test finds no history file, for the run `program`.
struct NoHistoryFile {
  std::vector<std::string> lines;  // said one after the other
  std::string command;             // a command to go back, on a line of its own; may be empty
  std::string afterwards;          // said after the command
};

// Nothing when the working directory holds no history file at all (the run has nothing to do
// and ends with 0). Otherwise what to say before the run ends with exit 1: for something under
// the history file's name that is no regular file (a directory, a named pipe, a device, a loop
// of symbolic links), what it is; for the file an earlier run kept with no new history file
// beside it (a run stopped between its rename and its create, or one whose create failed), the
// state and the command that goes back.
std::optional<NoHistoryFile> NoHistoryFileFound(std::string_view program);

}  // namespace reform
