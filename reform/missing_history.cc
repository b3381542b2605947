/*
 * Works out why the run found no history file. It looks first at what stands under the history
 * file's name, then for the kept file, and returns nothing when neither gives a reason to stop. It
 * only builds the texts; saying them is left to the caller.
 */
#include "reform/missing_history.h"

#include "platform/file_kind.h"
#include "platform/names.h"
#include "reform/file_exists.h"
#include "reform/history_definition.h"
#include "reform/operator_text.h"

namespace reform {

std::optional<NoHistoryFile> NoHistoryFileFound(std::string_view program) {
  const std::string again = "run " + std::string(program) + " again.";
  const platform::ResolvedName history = platform::ResolveName(kHistoryFileName);
  if (history.status == platform::NameStatus::kOk && history.exists) {
    const platform::FileKind kind = platform::KindOfFile(history.path);
    // Tested before the kept file, so a directory under the name is reported even when both are
    // there. The command stays empty here, as there is no run to undo.
    if (platform::IsNoFile(kind)) {
      return NoHistoryFile{
          {OnDiskName(kHistoryFileName) + " is " + std::string(platform::DescribeFileKind(kind)) +
               ", not a history file.",
           "Nothing was changed. Put the history file in its place, then " + again},
          {},
          {}};
    }
  }
  // FileExists answers -1 for a match and 0 for none.
  if (FileExists(kKeptFileName) == 0) return std::nullopt;
  const std::string kept = OnDiskName(kKeptFileName);
  return NoHistoryFile{
      {"there is no " + std::string(kHistoryFileName) + " here, but " + kept +
           " is: an earlier run renamed the history file and stopped before the new one was in "
           "place (it was killed, or creating the new file failed).",
       kept + " holds the records as they were before that run. Nothing was changed now.",
       "To go back to the state before that run:"},
      UndoCommand(),
      "Then " + again};
}

}  // namespace reform
