// histtool undo: puts a directory back as it was before an upgrade run. It removes the new
// history file with its companion files (a server file: its tables, then its link) and renames
// the kept old file back to UpsHist.dat, with its companions (a server file's link has none);
// first it makes sure that the directory is as a run leaves it and that the kept file is whole,
// and otherwise changes nothing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "platform/command_interpreter.h"
#include "platform/console.h"
#include "platform/names.h"
#include "platform/progress.h"
#include "recmgr/check.h"
#include "recmgr/copy_file.h"
#include "reform/file_exists.h"
#include "reform/hist_layouts.h"
#include "reform/history_definition.h"
#include "reform/operator_text.h"
#include "reform/preflight.h"
#include "reform/status_text.h"
#include "rmcall/status.h"
#include "tools/histtool_commands.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

using namespace rmcall::statuses;

struct Refusal {
  std::string what;
  std::string todo;     // what to do instead, when there is a command for it
  std::string command;  // that command, said on a line of its own
};

std::string PathOf(const char* name) {
  return platform::ResolveName(name).path;
}

reform::HistoryFileProbe Probe(const char* name, const std::string& shown) {
  const reform::HistoryFileProbe probe = reform::ProbeHistoryFile(name);
  if (probe.status == kStatusFileInUse) {
    throw Refusal{shown + " is in use: another program has it open (" + Status(probe.status) +
                  "); let it finish first"};
  }
  return probe;
}

// Removes a copy of a server file's link, and only it: the tables belong to the link it was
// copied from, which another directory (or machine) may be using.
void RemoveLinkCopy(const std::string& path, const std::string& shown) {
  if (::unlink(path.c_str()) != 0) {
    throw ToolError{"cannot remove " + shown + ": " + std::strerror(errno)};
  }
}

// The record of `layout` + 1 that the upgrade makes of `old`, a record of `layout`.
std::vector<uint8_t> Upgraded(const std::vector<uint8_t>& old, int layout) {
  std::vector<uint8_t> next(reform::kRecLenV3);
  next.resize(reform::CarryBytesToNextLayout(layout, old, next));
  return next;
}

// Why removing `created` would lose something: a record in it that is not the upgrade of the
// record of `kept` with the same identifier (added or changed since the run). None when each of
// its records is; records of `kept` it lacks (an interrupted run, a refused insertion) are fine.
std::optional<std::string> WrittenSinceTheRun(LibraryFile& kept, LibraryFile& created,
                                              int oldLayout, platform::ProgressMeter& meter) {
  std::vector<uint8_t> old(kept.stat().recordLength), next(created.stat().recordLength);
  auto read = [](LibraryFile& file, std::vector<uint8_t>& record, const char* keyword) {
    std::string key(255, ' ');
    BtrGet(file.name(), 0, record, key, "", keyword);
    if (BtrStatus != 0 && BtrStatus != rmcall::kStatusEndOfFile) {
      throw ToolError{"reading " + file.given() + " failed (" + Status(BtrStatus) +
                      "); nothing was changed"};
    }
    return BtrStatus == 0;
  };
  bool haveOld = read(kept, old, "LO");
  uint64_t checked = 0;
  for (bool haveNext = read(created, next, "LO"); haveNext; haveNext = read(created, next, "NX")) {
    while (haveOld && std::memcmp(old.data(), next.data(), 6) < 0) haveOld = read(kept, old, "NX");
    const std::string id = Quoted(std::string(next.begin(), next.begin() + 6));
    if (!haveOld || std::memcmp(old.data(), next.data(), 6) != 0) {
      return created.given() + " holds record " + id + ", which " + kept.given() +
             " does not: it has been written to since the run, and removing it would lose that";
    }
    if (Upgraded(old, oldLayout) != next) {
      return "record " + id + " of " + created.given() + " is not the upgrade of " + kept.given() +
             "'s: it has been changed since the run, and removing it would lose that";
    }
    meter.Update(++checked);
  }
  return std::nullopt;
}

}  // namespace

int UndoUpgrade(const std::string& dir) {
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    throw ToolError{"cannot go to " + dir + ": " + std::strerror(errno)};
  }
  const char* newName = reform::kHistoryFileName;
  const char* keptName = reform::kKeptFileName;
  const std::string here = dir.empty() ? "this directory" : dir;
  try {
    if (platform::ResolveName(keptName).status == platform::NameStatus::kAmbiguous ||
        platform::ResolveName(newName).status == platform::NameStatus::kAmbiguous) {
      throw Refusal{here + " holds several files of one name that differ only in case"};
    }
    if (reform::FileExists(keptName) == 0) {
      throw Refusal{here + " holds no " + std::string(keptName) +
                    ", the old file an upgrade run keeps: there is no run to undo here"};
    }
    const std::string kept = reform::OnDiskName(keptName);
    std::optional<platform::ProgressMeter> opening(
        std::in_place, "undo", 0, platform::TerminalStandardError(), "opening " + kept);
    const reform::HistoryFileProbe old = Probe(keptName, kept);
    opening.reset();
    if (old.status != 0) {
      throw Refusal{kept + " does not open (" + reform::DescribeFileFailure(old.status, keptName) +
                    "): it cannot be put back; restore the history file from a backup"};
    }
    const int oldLayout = reform::LayoutOfRecordLength(old.recordLength);
    if (oldLayout != 1 && oldLayout != 2) {
      throw Refusal{kept + " holds " + reform::DescribeRecords(old.recordLength) +
                    ", not the layout 1 or 2 an upgrade run starts from"};
    }
    {
      platform::ProgressMeter meter("undo: checking " + kept, old.records,
                                    platform::TerminalStandardError(),
                                    "the file as a whole");  // before its first record
      const recmgr::CheckReport check =
          recmgr::CheckFile(PathOf(keptName), [&meter](uint64_t done) { meter.Update(done); });
      if (!check.ok) {
        throw Refusal{kept + " is not whole (" + check.detail +
                      "): it cannot be put back; restore the history file from a backup"};
      }
    }

    std::string removed = "no new history file was there";
    if (reform::FileExists(newName) != 0) {
      const std::string created = reform::OnDiskName(newName);
      const reform::HistoryFileProbe next = Probe(newName, created);
      // A server file goes with its tables: rm would take only its link.
      std::string removeByHand =
          reform::ToolCommand("rmutil") + " remove " + reform::ShellWord(created);
      if (!recmgr::IsServerFile(PathOf(newName))) {
        removeByHand = "rm";
        for (const std::string& file : reform::WithCompanions(newName)) {
          removeByHand += " " + reform::ShellWord(file);
        }
      }
      if (next.status != 0) {
        throw Refusal{
            created + " does not open (" + reform::DescribeFileFailure(next.status, newName) +
                "), so it is not known to come from a run",
            "If it does, remove it with this command and run histtool undo again:", removeByHand};
      }
      if (reform::LayoutOfRecordLength(next.recordLength) != oldLayout + 1) {
        throw Refusal{created + " holds " + reform::DescribeRecords(next.recordLength) +
                      ", which an upgrade of " + kept + " (layout " + std::to_string(oldLayout) +
                      ") does not make"};
      }
      // A copied directory's link names the tables of the directory it was copied from:
      // removing only the link loses nothing, whatever was written there since.
      if (recmgr::IsCopyOfLink(PathOf(newName))) {
        RemoveLinkCopy(PathOf(newName), created);
        removed = "removed " + created +
                  ", a copy of a server file's link (the tables it names belong to the link it "
                  "was copied from, and are kept)";
      } else {
        LibraryFile keptFile(kept), createdFile(created);
        platform::ProgressMeter meter("undo: comparing " + created, next.records,
                                      platform::TerminalStandardError());
        if (const auto written = WrittenSinceTheRun(keptFile, createdFile, oldLayout, meter)) {
          throw Refusal{*written};
        }
        createdFile.Close();
        keptFile.Close();
        // A local file goes with its companions; a server file's tables go, then its link.
        if (std::string why; !recmgr::RemoveFile(PathOf(newName), why).ok()) throw ToolError{why};
        removed = "removed " + created;
      }
    }
    // The rename of the command interpreter moves the companion files with the file.
    platform::Console& console = platform::StandardConsole();
    if (platform::RunCommand("ren " + std::string(keptName) + " " + newName, console, "histtool") !=
        0) {
      throw ToolError{"renaming " + kept + " back to " + newName + " failed (see above); " +
                      removed + ", and " + kept + " is as it was: run histtool undo again " +
                      "once the cause is mended"};
    }
    std::printf("undone: %s; %s renamed back to %s (layout %d, %u records)\n", removed.c_str(),
                kept.c_str(), newName, oldLayout, old.records);
    return kExitOk;
  } catch (const Refusal& refusal) {
    std::fflush(stdout);
    std::fprintf(stderr, "histtool: undo: %s. Nothing was changed.\n", refusal.what.c_str());
    if (!refusal.command.empty()) {
      std::fprintf(stderr, "histtool: %s\n    %s\n", refusal.todo.c_str(), refusal.command.c_str());
    }
    return kExitFailure;
  }
}

}  // namespace tools
