// rmutil: a record-manager file's statistics, its definition as a text description and a new
// file made from one, its records saved to and loaded from raw bytes or the counted format, the
// check that its indexes agree with its records, and its copy to another store.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "tools/rmutil_commands.h"
#include "tools/tool_main.h"
#include "tools/tool_support.h"

namespace {

// PrintHelp writes this whole text through fputs, so a percent sign in it would need no doubling.
// The options it lists are parsed by hand in the functions below, and nothing ties the two
// together: an option added, renamed or dropped there has to be changed here too.
constexpr const char* kUsage =
    "Usage:\n"
    "  rmutil stat [--json] FILE\n"
    "                      the file's definition, record count and keys\n"
    "  rmutil save [--format raw|counted] [--eof-mark] FILE\n"
    "                      every record to standard output: as raw fixed-length bytes, or\n"
    "                      counted (each record as its length in decimal, a comma, its bytes,\n"
    "                      CR LF); --eof-mark ends a counted save with the byte 0x1A\n"
    "  rmutil load [--format raw|counted] FILE\n"
    "                      records from standard input, inserted into FILE (which must exist,\n"
    "                      with the same record length) in one transaction: a damaged input\n"
    "                      loads nothing (a counted one is refused with the record and the\n"
    "                      byte offset of the fault; a 0x1A after its last record ends it)\n"
    "  rmutil describe [--owner] FILE\n"
    "                      FILE's definition as a text description, on standard output\n"
    "                      (every key, segment and collating sequence; never an owner name)\n"
    "  rmutil create FILE DESCRIPTION\n"
    "                      a new, empty FILE with the definition DESCRIPTION describes (a\n"
    "                      file, or - for standard input); a faulty description is refused\n"
    "                      with its line number, and an existing FILE is never replaced.\n"
    "                      docs/file-description.md describes the lines.\n"
    "  rmutil check [--json] FILE\n"
    "                      the file opens and its indexes agree with its records\n"
    "  rmutil copy [--server \"host=H port=P dbname=D user=U\" | --local] [--replace]\n"
    "              [--owner] SRC DST\n"
    "                      SRC copied to a new file DST: definition, supplemental keys,\n"
    "                      collating sequences, extension, owner name and every record at\n"
    "                      its position; then both read back and compared, and DST checked.\n"
    "                      DST goes to the server given, else locally with --local, else\n"
    "                      where a new file goes: to the server RECMGR_SERVER names, or\n"
    "                      locally when it is unset. The password comes from PGPASSFILE or\n"
    "                      ~/.pgpass, never from the command line. SRC is held open\n"
    "                      exclusively (refused while another program has it open); an\n"
    "                      existing DST is refused unless --replace (and no one has it open).\n"
    "                      A copy that fails leaves no DST, and an existing one as it was.\n"
    "                      --owner reads SRC's owner name from standard input (not echoed\n"
    "                      on a terminal): needed when the file asks it for any access.\n"
    "  rmutil remove [--owner] FILE\n"
    "                      FILE removed, when no program has it open (here or on another\n"
    "                      machine): a local file with its companion files, a server file's\n"
    "                      tables on its server and then its link. Removing a link by hand\n"
    "                      (rm) leaves its tables on the server. A copy of a link (cp of\n"
    "                      it or of its directory) drops nothing: refused with status 105.\n"
    "  rmutil server-check [--server \"host=H port=P dbname=D user=U\"]\n"
    "                      what in the server's setup lets a login reach files that are not\n"
    "                      its own (docs/server-files.md, \"Who may use the files\"): PUBLIC\n"
    "                      may connect, files owned by single users, roles that can log in\n"
    "                      without belonging, no TLS, links free to name any server. Checks\n"
    "                      the server given, else the one RECMGR_SERVER names.\n"
    "  rmutil server-tables [--server \"host=H port=P dbname=D user=U\"] [--json]\n"
    "              [--remove TABLES] DIR\n"
    "                      the table sets on the server given (else the one RECMGR_SERVER\n"
    "                      names), each with the link files under DIR (and its subdirectories)\n"
    "                      that name it; one no link names is an orphan. --remove drops the\n"
    "                      orphan TABLES, only while no link under DIR names it and no program\n"
    "                      has it open.\n"
    "  rmutil --help | --version\n"
    "\n"
    "stat shows where a file lives: its store line says \"local\" or names the server and the\n"
    "tables of a server file (whose link file sits under the file's name).\n"
    "\n"
    "A history file's layout follows from its record length (stat shows it): layout 1 has\n"
    "229-byte records, layout 2 has 231, layout 3 has 241.\n"
    "\n"
    "--json prints one JSON object on standard output in place of the text; a failure is\n"
    "one too, {\"file\": ..., \"error\": ...}, and is said on standard error as well.\n"
    "\n"
    "Exit codes: 0 done (check: consistent; server-check: no problem), 1 failed, inconsistent\n"
    "or a problem found, 2 wrong command line.\n";

// Prints the message at once and hands back the usage exit code, so a parser can leave with a
// plain return of this call. The callers use it before they enter RunCommand, so a faulty command
// line ends the program before a file or a server is touched.
int Usage(const std::string& message) {
  return tools::UsageFailure("rmutil", message);
}

// rmutil copy [--server TEXT | --local] [--replace] SRC DST
int Copy(const std::vector<std::string>& args) {
  // CopyOneFile gets the choice of destination as given: with neither --server nor --local both
  // fields keep their defaults, and the choice is left to it.
  tools::CopyTarget target;
  std::vector<std::string> files;
  // Starts at 1 because args[0] is the command's own name. Options and file names may be mixed in
  // whatever order; the names keep theirs, so the first is SRC and the second DST.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--server") {
      // Tested before ++i reads the next word, which would otherwise lie past the end of args. The
      // word taken is skipped by the loop, so it is not looked at as an option or as a file name.
      if (i + 1 == args.size()) return Usage("--server wants the server's address");
      target.server = args[++i];
    } else if (arg == "--local") {
      target.local = true;
    } else if (arg == "--replace") {
      target.replace = true;
    } else if (arg == "--owner") {
      target.askOwner = true;
    } else if (arg.starts_with("--")) {
      return Usage("copy has no option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  // Tested after the loop, so the clash is found whichever of the two options comes first.
  if (target.server && target.local) return Usage("copy takes --server or --local, not both");
  if (files.size() != 2) return Usage("copy takes SRC and DST");
  // The lambda holds files and target by reference. That works because RunCommand calls it and
  // returns before this function's locals go away; it must not be kept for later.
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    return tools::CopyOneFile(files[0], files[1], target);
  });
}

// rmutil save|load [--format raw|counted] [--eof-mark] FILE
int SaveOrLoad(const std::vector<std::string>& args) {
  // main sends just save and load here, so everything that is not save is load from here on.
  const bool save = args[0] == "save";
  tools::RecordFormat format = tools::RecordFormat::kRaw;
  bool endMark = false;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--format") {
      if (i + 1 == args.size()) return Usage("--format wants raw or counted");
      // The ++i steps over the format's name, so that in "save --format raw a.dat" the word raw is
      // not collected as a file and the count of files stays at one.
      const std::string& name = args[++i];
      if (name == "raw") {
        format = tools::RecordFormat::kRaw;
      } else if (name == "counted") {
        format = tools::RecordFormat::kCounted;
      } else {
        return Usage("--format wants raw or counted, not '" + name + "'");
      }
    } else if (arg == "--eof-mark" && save) {
      endMark = true;
    } else if (arg.starts_with("--")) {
      // "load --eof-mark" ends here as well: the branch above takes that option for save alone, so
      // for load it falls through and is refused like an unknown one.
      return Usage(args[0] + " has no option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) return Usage(args[0] + " takes one FILE");
  // Has to wait until all words are read, since --eof-mark may stand before --format. With no
  // --format at all the format is still raw, so "save --eof-mark a.dat" is refused.
  if (endMark && format != tools::RecordFormat::kCounted) {
    return Usage("--eof-mark goes with --format counted");
  }
  // isatty gives 1 for a terminal and 0 for a pipe, a file or a closed descriptor, so just a real
  // terminal is refused. Record bytes shown there could act as control sequences.
  if (save && ::isatty(STDOUT_FILENO) == 1) {
    return Usage("save writes records as bytes: redirect standard output to a file");
  }
  // Without this, a load with its input not redirected would sit waiting for someone to type
  // record bytes. Standard error plays no part in the test, so it may well be a terminal.
  if (!save && ::isatty(STDIN_FILENO) == 1) {
    return Usage("load reads records as bytes: redirect standard input from a file");
  }
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    // LoadFile takes no end mark: endMark cannot be true for load, as the option was refused in
    // the loop.
    return save ? tools::SaveFile(files[0], format, endMark) : tools::LoadFile(files[0], format);
  });
}

// COMMAND [--owner] FILE: false after a usage failure, whose exit code is in `code`.
bool OwnerAndFile(const std::vector<std::string>& args, bool& askOwner, std::string& file,
                  int& code) {
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--owner") {
      // Set to true when the option is met and otherwise left alone, so the caller has to pass it
      // in as false. A repeated --owner changes nothing.
      askOwner = true;
    } else if (args[i].starts_with("--")) {
      code = Usage(args[0] + " has no option '" + args[i] + "'");
      return false;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1) {
    code = Usage(args[0] + " takes one FILE");
    return false;
  }
  // Written on success alone; after a false return the caller's file is as it was and code holds
  // the value to exit with.
  file = files[0];
  return true;
}

int Describe(const std::vector<std::string>& args) {
  bool askOwner = false;
  std::string file;
  // The 0 in code is never returned: OwnerAndFile sets it on both of its ways to false. It lives
  // just as long as this if statement.
  if (int code = 0; !OwnerAndFile(args, askOwner, file, code)) return code;
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    return tools::DescribeFile(file, askOwner);
  });
}

int Create(const std::vector<std::string>& args) {
  // Three words are the command, FILE and DESCRIPTION. A lone "-" for standard input passes the
  // test because it starts with one dash, while a word starting with two is taken as a mistyped
  // option.
  if (args.size() != 3 || args[1].starts_with("--") || (args[2].starts_with("--"))) {
    return Usage("create takes FILE and DESCRIPTION");
  }
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    return tools::CreateFromDescription(args[1], args[2]);
  });
}

int Remove(const std::vector<std::string>& args) {
  bool askOwner = false;
  std::string file;
  // The same parsing as for describe, and again finished before RunCommand: "remove a.dat b.dat"
  // is refused as a whole instead of removing the first file.
  if (int code = 0; !OwnerAndFile(args, askOwner, file, code)) return code;
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    return tools::RemoveOneFile(file, askOwner);
  });
}

// rmutil server-check [--server TEXT]
int ServerCheck(const std::vector<std::string>& args) {
  // Stays without a value when --server is not given, which CheckServerSetup can tell apart from
  // an address that was given but is empty.
  std::optional<std::string> server;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--server") {
      if (i + 1 == args.size()) return Usage("--server wants the server's address");
      server = args[++i];
    } else {
      // There is no file argument here, so bare words and unknown options are refused alike.
      return Usage("server-check takes no argument '" + args[i] + "'");
    }
  }
  // The lambdas that work on a named record-manager file call MakeResident first; this one and the
  // one for server-tables go straight to their command.
  return tools::RunCommand("rmutil", [&] { return tools::CheckServerSetup(server); });
}

// rmutil server-tables [--server TEXT] [--json] [--remove TABLES] DIR
int ServerTables(const std::vector<std::string>& args) {
  tools::ServerTablesRequest request;
  std::vector<std::string> dirs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--server" || arg == "--remove") {
      if (i + 1 == args.size()) return Usage(arg + " wants a value");
      // A reference to the field the option fills, so one piece of code serves both options. It
      // has to be a reference: assigning to a copy would leave the request empty.
      std::optional<std::string>& value = arg == "--server" ? request.server : request.remove;
      // A second value is refused instead of replacing the first: "--remove A --remove B" would
      // otherwise drop B and silently leave A.
      if (value) return Usage(arg + " given twice");
      value = args[++i];
    } else if (arg == "--json" && !request.json) {
      // Reached for the first --json; a second one fails the test on request.json and is refused
      // by the next branch.
      request.json = true;
    } else if (arg.starts_with("--")) {
      return Usage("server-tables has no option '" + arg + "'");
    } else {
      dirs.push_back(arg);
    }
  }
  if (dirs.size() != 1) return Usage("server-tables takes one DIR, where the links are searched");
  // The removal path in ServerTables prints a line of text and knows no JSON form, so the two
  // options are kept apart here.
  if (request.json && request.remove) return Usage("server-tables takes --json or --remove");
  request.tree = dirs[0];
  return tools::RunCommand("rmutil", [&] { return tools::ServerTables(request); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Looked at before help and before the command, but it counts just as the sole argument: "stat
  // --version" goes on and is refused as an unknown option of stat.
  if (tools::AsksForVersion(args)) return tools::PrintVersion("rmutil");
  // Help is found at whatever place it stands and comes before the commands, so "remove a.dat
  // --help" prints the text and removes nothing.
  if (tools::AsksForHelp(args)) return tools::PrintHelp("rmutil", kUsage);
  if (args.empty()) return Usage("no command given");
  // The empty test above makes args[0] valid. The command functions get all of args, with this
  // name still first, and use it in their messages.
  const std::string& command = args[0];
  if (command == "copy") return Copy(args);
  if (command == "remove") return Remove(args);
  if (command == "server-check") return ServerCheck(args);
  if (command == "server-tables") return ServerTables(args);
  if (command == "save" || command == "load") return SaveOrLoad(args);
  if (command == "describe") return Describe(args);
  if (command == "create") return Create(args);
  // The other commands have returned by now. What passes this test is stat or check, and the rest
  // of main serves those two alone.
  if (command != "stat" && command != "check") {
    return Usage("unknown command '" + command + "'");
  }
  // stat and check take --json before or after FILE.
  bool json = false;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json" && !json) {
      json = true;
    } else if (args[i].starts_with("--")) {
      return Usage(command + " has no option '" + args[i] + "'");
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1) return Usage(command + " takes one FILE");
  const std::string& file = files[0];
  return tools::RunCommand("rmutil", [&] {
    recmgr::MakeResident();
    // Runs inside RunCommand, so what the command throws becomes a message and an exit code. The
    // files vector outlives the call, which keeps the reference in file valid.
    if (command == "stat") return tools::StatFile(file, json);
    return tools::CheckOneFile(file, json);  // the one command left
  });
}
