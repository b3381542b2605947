// histtool: sample history files, records shown field by field, and the check of an upgrade.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "btrlib/btrlib.h"
#include "recmgr/resident.h"
#include "reform/hist_layouts.h"
#include "tools/history_sample.h"
#include "tools/histtool_commands.h"
#include "tools/tool_main.h"
#include "tools/tool_support.h"

namespace {

// The record identifier: key 0, the first field of every layout.
constexpr std::size_t kIdentifierLength = sizeof(HistRecV1::HistId);

// Limits and defaults are repeated here by hand: the layouts 1 to 3, the default seed 1 and the
// exit codes must be changed together with the parsing below and the commands.
constexpr const char* kUsage =
    "Usage:\n"
    "  histtool gen --layout N --records K [--seed S] FILE\n"
    "      Makes a new history file of layout N (1, 2 or 3) holding K sample records, made\n"
    "      reproducibly from seed S (default 1). FILE must not exist yet.\n"
    "  histtool show [--from ID] [--limit N] FILE\n"
    "      Prints the records of a history file in identifier order, field by field: from\n"
    "      the first whose identifier is ID or sorts after it (--from), at most N (--limit).\n"
    "  histtool verify [-q | --json] OLD NEW\n"
    "      Checks that NEW is the upgrade of OLD to the next layout: the same records in the\n"
    "      same order, the carried bytes identical, the added field as the upgrade sets it,\n"
    "      and every key of NEW consistent. Prints a one-line verdict; with -q (--quiet)\n"
    "      nothing, the exit code alone says it; with --json one JSON object in its place.\n"
    "  histtool undo [DIR]\n"
    "      Puts DIR (default: this directory) back as it was before reform2 or reform3 ran\n"
    "      there: removes the new UpsHist.dat (on disk UPSHIST.DAT) with its companion files\n"
    "      and renames the kept oUpsHist.dat (on disk oupshist.dat) back to UpsHist.dat with\n"
    "      its companions. It first checks that the kept file opens and is whole, and that\n"
    "      every record of the new file is the upgrade of the kept one with its identifier\n"
    "      (nothing written since the run would be lost); otherwise it changes nothing.\n"
    "  histtool --help | --version\n"
    "\n"
    "Every command works on server files as on local ones (a file whose link file names its\n"
    "tables on a database server): gen makes one when RECMGR_SERVER is set, verify and undo\n"
    "check it on its server, and undo drops a removed server file's tables with its link\n"
    "(in a copied directory, whose link is a copy, it removes the link alone: the tables\n"
    "belong to the link it was copied from).\n"
    "\n"
    "Layouts: 1 has 229-byte records, 2 has 231 (reform2 makes it), 3 has 241 (reform3).\n"
    "Exit codes: 0 done (verify: no difference); 1 failed, refused, or (verify) a difference\n"
    "found; 2 wrong command line, or (verify, as cmp) a file that cannot be read or a verdict\n"
    "that cannot be written.\n";

// Hands back the exit code, so a parser can report a wrong command line and leave with one `return
// Usage(...)`.
int Usage(const std::string& message) {
  return tools::UsageFailure("histtool", message);
}

int Gen(const std::vector<std::string>& args) {
  // 0 and -1 lie outside the accepted ranges and so mean "not given", while 0 records is a valid
  // request for an empty file. The seed starts at its default and needs no such check.
  long layout = 0, records = -1, seed = 1;
  std::string file;
  // Options seen so far. The values cannot tell: `--seed 1` looks the same as no seed at all.
  std::vector<std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--layout" || arg == "--records" || arg == "--seed") {
      if (i + 1 >= args.size()) return Usage(arg + " needs a value");
      if (std::find(given.begin(), given.end(), arg) != given.end()) {
        return Usage(arg + " given twice");
      }
      given.push_back(arg);
      // Steps over the value, so it is never looked at as an option or as the FILE.
      const std::string& value = args[++i];
      if (arg == "--layout") layout = tools::ParseNumber(arg, value, 1, 3);
      if (arg == "--records") {
        records = tools::ParseNumber(arg, value, 0, tools::kMaxSampleRecords);
      }
      // The upper limit stays below 2,147,483,647, so it also fits where long has 32 bits.
      if (arg == "--seed") seed = tools::ParseNumber(arg, value, 0, 2'000'000'000);
    } else if (arg.starts_with("--")) {
      // Just a leading `--` marks an option here; a name with a single dash is taken as the FILE.
      return Usage("gen does not know " + arg);
    } else if (file.empty()) {
      file = arg;
    } else {
      return Usage("gen takes one FILE");
    }
  }
  // What is required is checked after the loop, since options and FILE may come in any order.
  if (layout == 0) return Usage("gen needs --layout");
  if (records < 0) return Usage("gen needs --records");
  if (file.empty()) return Usage("gen needs a FILE");
  return tools::GenerateHistoryFile(static_cast<int>(layout), static_cast<uint64_t>(records),
                                    static_cast<uint64_t>(seed), file);
}

int Show(const std::vector<std::string>& args) {
  // -1 is what ShowHistoryFile takes as "every record". Accepted limits start at 0, so `limit >=
  // 0` below also tells that the option was already given.
  long limit = -1;
  std::optional<std::string> from;
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--limit") {
      if (i + 1 >= args.size()) return Usage("--limit needs a value");
      if (limit >= 0) return Usage("--limit given twice");
      limit = tools::ParseNumber("--limit", args[++i], 0, 2'000'000'000);
    } else if (args[i] == "--from") {
      if (i + 1 >= args.size()) return Usage("--from needs an identifier");
      if (from) return Usage("--from given twice");
      from = args[++i];
      // An identifier longer than the field could not equal any stored one. Shorter ones pass, as
      // the place to start need not be a full identifier.
      if (from->empty() || from->size() > kIdentifierLength) {
        return Usage("--from wants an identifier of 1 to " + std::to_string(kIdentifierLength) +
                     " characters");
      }
    } else if (args[i].starts_with("--")) {
      return Usage("show does not know " + args[i]);
    } else if (file.empty()) {
      file = args[i];
    } else {
      return Usage("show takes one FILE");
    }
  }
  if (file.empty()) return Usage("show needs a FILE");
  return tools::ShowHistoryFile(file, limit, from);
}

int Undo(const std::vector<std::string>& args) {
  // A word starting with `--` is refused, so a mistyped option is not taken for a directory to
  // restore.
  if (args.size() > 1 || (!args.empty() && args[0].starts_with("--"))) {
    return Usage("undo takes at most one DIR");
  }
  // No argument becomes an empty string, which UndoUpgrade reads as the working directory.
  return tools::UndoUpgrade(args.empty() ? std::string() : args[0]);
}

int Verify(const std::vector<std::string>& args) {
  // kText also stands for "no output option yet". A second option is therefore refused even when
  // it repeats the first, as in `-q -q`.
  auto output = tools::VerifyOutput::kText;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    const bool quiet = arg == "-q" || arg == "--quiet";
    if (quiet || arg == "--json") {
      if (output != tools::VerifyOutput::kText) return Usage("verify takes one of -q and --json");
      output = quiet ? tools::VerifyOutput::kQuiet : tools::VerifyOutput::kJson;
    } else if (arg.starts_with("-")) {
      return Usage("verify does not know " + arg);
    } else {
      files.push_back(arg);
    }
  }
  // The order on the command line decides the roles: the first file is OLD, the second NEW.
  if (files.size() != 2) return Usage("verify takes OLD and NEW");
  return tools::VerifyUpgrade(files[0], files[1], output);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come first: front() below needs at least one argument.
  if (args.empty()) return Usage("no command given");
  // Version and help are answered while the list is still whole, before a command is taken from it
  // and before the record manager is started.
  if (tools::AsksForVersion(args)) return tools::PrintVersion("histtool");
  if (tools::AsksForHelp(args)) return tools::PrintHelp("histtool", kUsage);
  // A copy, not a reference: the erase below moves the next argument into the first place, and a
  // reference would then name that one.
  const std::string command = args.front();
  args.erase(args.begin());
  // verify answers as cmp does: 2 for trouble, 1 only for a difference found.
  const int trouble = command == "verify" ? tools::kExitTrouble : tools::kExitFailure;
  // `trouble` goes along as the code for a command that fails instead of returning, which keeps
  // verify's 1 for a difference found.
  return tools::RunCommand(
      "histtool",
      [&] {
        // Comes before the choice of command, so the commands find the record manager in place
        // when they make their first call.
        recmgr::MakeResident();
        if (command == "gen") return Gen(args);
        if (command == "show") return Show(args);
        if (command == "verify") return Verify(args);
        if (command == "undo") return Undo(args);
        // Reached when no name matched; the wrong command line is reported with the same usage
        // code as the parsers give.
        return Usage("unknown command '" + command + "'");
      },
      trouble);
}
