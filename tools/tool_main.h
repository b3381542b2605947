// What the tools' mains share: the usage line on a wrong command line, the help request, and
// the reporting of what ends a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/tool_support.h"

namespace tools {

// "PROGRAM: MESSAGE" and a pointer to PROGRAM --help on standard error; returns kExitUsage.
int UsageFailure(const char* program, const std::string& message);

// Whether any argument asks for help ("--help" or "-h").
bool AsksForHelp(const std::vector<std::string>& args);

// Whether the arguments ask for the version ("--version" alone); it is then printed as
// "PROGRAM (histreform) VERSION".
bool AsksForVersion(const std::vector<std::string>& args);
int PrintVersion(const char* program);
// Prints `text` (a program's help) to standard output. Both answer kExitOk, or kExitFailure
// with the reason on standard error when standard output cannot be written.
int PrintHelp(const char* program, const char* text);

// Runs `command` and returns its exit code, standard output flushed. A UsageError it throws ends
// as a usage failure; a ToolError or any other exception as "PROGRAM: MESSAGE" on standard error
// and `troubleCode`; so does a failed write to standard output (said once).
int RunCommand(const char* program, const std::function<int()>& command,
               int troubleCode = kExitFailure);

}  // namespace tools
