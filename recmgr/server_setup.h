// The check of a database server's setup against the trust model of server files
// (docs/server-files.md, "Who may use the files"), as `rmutil server-check` prints it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace recmgr {

// One line of the check: what holds, what breaks the model (a problem), or a note.
struct SetupFinding {
  enum class Kind { kOk, kProblem, kNote };
  Kind kind;
  std::string text;
};

struct SetupReport {
  std::string server;    // the server checked, as its setting's canonical text
  bool reached = false;  // the server answered; else the last finding says why not
  std::vector<SetupFinding> findings;
  std::size_t problems() const;
};

// Checks the server `setting` names (a server setting's text), else the one RECMGR_SERVER
// names. False, with `why`, when there is no such setting or it does not parse.
bool CheckServerSetupOf(const std::optional<std::string>& setting, SetupReport& report,
                        std::string& why);

}  // namespace recmgr
