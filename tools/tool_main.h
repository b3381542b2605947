// What the tools' mains share: the usage line on a wrong command line, the help request, and
// the reporting of what ends a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tools {

// "PROGRAM: MESSAGE" and a pointer to PROGRAM --help on standard error; returns kExitUsage.
int UsageFailure(const char* program, const std::string& message);

// Whether any argument asks for help ("--help" or "-h").
bool AsksForHelp(const std::vector<std::string>& args);

// Whether the arguments ask for the version ("--version" alone); it is then printed as
// "PROGRAM (histreform) VERSION".
bool AsksForVersion(const std::vector<std::string>& args);
int PrintVersion(const char* program);

// Runs `command` and returns its exit code, standard output flushed. A UsageError it throws ends
// as a usage failure; a ToolError or any other exception as "PROGRAM: MESSAGE" on standard error
// and kExitFailure; so does a failed write to standard output.
int RunCommand(const char* program, const std::function<int()>& command);

}  // namespace tools
