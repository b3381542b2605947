// rmutil: a record-manager file's statistics, its records saved to and loaded from raw bytes,
// and the check that its indexes agree with its records.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "tools/rmutil_commands.h"
#include "tools/tool_main.h"
#include "tools/tool_support.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  rmutil stat FILE    the file's definition, record count and keys\n"
    "  rmutil save FILE    every record, as raw fixed-length bytes, to standard output\n"
    "  rmutil load FILE    records as raw fixed-length bytes from standard input, inserted\n"
    "                      into FILE (which must exist, with the same record length)\n"
    "  rmutil check FILE   the file opens and its indexes agree with its records\n"
    "  rmutil --help | --version\n"
    "\n"
    "A history file's layout follows from its record length (stat shows it): layout 1 has\n"
    "229-byte records, layout 2 has 231, layout 3 has 241.\n"
    "\n"
    "Exit codes: 0 done (check: consistent), 1 failed or inconsistent, 2 wrong command line.\n";

int Usage(const std::string& message) {
  return tools::UsageFailure("rmutil", message);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tools::AsksForVersion(args)) return tools::PrintVersion("rmutil");
  if (tools::AsksForHelp(args)) {
    std::fputs(kUsage, stdout);
    return tools::kExitOk;
  }
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (command != "stat" && command != "save" && command != "load" && command != "check") {
    return Usage("unknown command '" + command + "'");
  }
  if (args.size() != 2 || args[1].starts_with("--")) return Usage(command + " takes one FILE");
  const std::string& file = args[1];
  if (command == "save" && ::isatty(STDOUT_FILENO) == 1) {
    return Usage("save writes raw bytes: redirect standard output to a file");
  }
  if (command == "load" && ::isatty(STDIN_FILENO) == 1) {
    return Usage("load reads raw bytes: redirect standard input from a file");
  }
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    if (command == "stat") return tools::StatFile(file);
    if (command == "save") return tools::SaveFile(file);
    if (command == "load") return tools::LoadFile(file);
    return tools::CheckOneFile(file);  // the one command left
  });
}
