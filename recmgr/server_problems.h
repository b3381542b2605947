// Why a database server stands in the way, said as one sentence for an operator: the reason a
// status number alone does not give (the setting's keyword at fault, the connection's own
// message, a password that was not found and where it was looked for, a link whose tables are
// gone). The one place every program asks when a server file or the server setting failed it.
#pragma once

#include <string>

namespace recmgr {

// The name of the environment variable that holds the server setting.
const char* ServerSettingName();

// What keeps the server setting (RECMGR_SERVER) from serving the files this process creates:
// empty when it is unset, or when it parses, its server takes a connection with the password
// libpq finds, and a table set can be made there and dropped again (what a create does). The
// proof leaves nothing on the server. Otherwise one sentence that names the setting.
std::string ServerSettingProblem();

// What keeps the server file whose link is at `path` (a resolved path) from opening: its link
// does not read, its server cannot be reached or refuses the login, or the tables it names are
// gone. Empty when `path` is no link, or when none of that is wrong.
std::string ServerFileProblem(const std::string& path);

}  // namespace recmgr
