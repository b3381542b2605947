// The command interpreter, given a program's literal command line.
//
// It knows one command, the rename: `ren OLD NEW` (also spelled `rename`, any case). OLD may
// carry a directory part and is found regardless of case; NEW is a bare name in OLD's directory.
// A record-manager file moves together with the companion files it has (`-wal`, `-shm`,
// `-lck`), so that no committed record is left behind under the old name.
//
// A command it does not know, or a rename that cannot be done, gets one message line on
// standard error, led by the name of the program that gave the command, with the files named
// as they are spelled on disk; nothing is changed.
#pragma once

#include <string_view>

#include "platform/console.h"

namespace platform {

// 0 when the command was carried out, 1 when it was refused.
int RunCommand(std::string_view commandLine, Console& console, std::string_view program);

}  // namespace platform
