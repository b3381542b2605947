// The upgrade run: renames UpsHist.dat to oUpsHist.dat, creates a new UpsHist.dat with the
// history file definition and carries every record across in HistId order, widened to the next
// layout, printing each identifier on a line of its own. Built as reform2 and reform3 (see
// reform/upgrade_step.h). Standard output carries the identifier lines only; anything that goes
// wrong is said on standard error and ends the run with exit code 1.
//
// Before the rename the run makes sure that it can finish: the history file is a record-manager
// file of the layout this program reads, no other program has it open, and the disk has room for
// the new file. While it copies it holds both files open exclusively, so that no other program
// writes to either. SIGINT and SIGTERM stop it between two records.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "histreform_version.h"
#include "platform/command_interpreter.h"
#include "platform/console.h"
#include "platform/file_kind.h"
#include "platform/names.h"
#include "platform/progress.h"
#include "recmgr/check.h"
#include "recmgr/resident.h"
#include "recmgr/server_problems.h"
#include "reform/file_exists.h"
#include "reform/hist_layouts.h"
#include "reform/history_definition.h"
#include "reform/interrupt.h"
#include "reform/missing_history.h"
#include "reform/operator_text.h"
#include "reform/permissions.h"
#include "reform/preflight.h"
#include "reform/status_text.h"
#include "reform/upgrade_step.h"
#include "rmcall/status.h"

namespace reform {
namespace {

using namespace rmcall::statuses;

constexpr const char* kHistoryFile = kHistoryFileName;
constexpr const char* kRenameCommand = "ren upshist.dat oupshist.dat";
constexpr const char* kCreateName = "upshist.dat";
constexpr const char* kOldFile = kKeptFileName;
constexpr const char* kFirstKey = "LO";
constexpr const char* kNextKey = "NX";
// Both files are held open exclusively while the records are copied.
constexpr int16_t kModeExclusive = -4;

constexpr int kOldLayout = LayoutOfRecordLength(kOldRecLen);
constexpr int kNewLayout = LayoutOfRecordLength(kNewRecLen);

template <class Record>
DataBuffer RecordBytes(Record& record) {
  return {reinterpret_cast<uint8_t*>(&record), sizeof(Record)};
}

// An identifier as it reads in a message.
std::string Printable(std::span<const char> bytes) {
  return reform::Quoted({bytes.data(), bytes.size()});
}

// "oupshist.dat: absent" or "oupshist.dat: present, 12288 bytes", named as on disk.
std::string FileState(const char* name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  struct stat st {};
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists ||
      ::stat(resolved.path.c_str(), &st) != 0) {
    return std::string(name) + ": absent";
  }
  return OnDiskName(name) + ": present, " + std::to_string(st.st_size) + " bytes";
}

// "12 records" or "1 record".
std::string Records(uint64_t count) {
  return platform::ProgressMeter::FormatCount(count) + (count == 1 ? " record" : " records");
}

// A command that moves the file `name` and its companion files into the directory `dir`.
std::string MoveAsideCommand(const char* name, const std::string& dir) {
  std::string command = "mkdir -p " + ShellWord(dir) + " && mv";
  for (const std::string& file : WithCompanions(name)) command += " " + ShellWord(file);
  return command + " " + ShellWord(dir) + "/";
}

class UpgradeRun {
 public:
  explicit UpgradeRun(platform::Console& console) : console_(console) {}

  // Every check the run makes before it changes anything, and the verdict on standard output.
  int Check() {
    const std::string prefix = std::string(kProgramName) + " --check: ";
    if (FileExists(kHistoryFile) == 0) {
      if (const std::optional<NoHistoryFile> none = NoHistoryFileFound(kProgramName)) {
        return Say(*none);
      }
      return Verdict(prefix + "there is no " + std::string(kHistoryFile) +
                     " here, so a run would do nothing.");
    }
    if (const int refused = CheckBeforeTheRename(); refused != 0) return refused;
    std::string verdict = prefix + OnDiskName(kHistoryFile) + " (layout " +
                          std::to_string(kOldLayout) + ", " + Records(total_) +
                          ") passes every check before the rename";
    if (needed_ > 0 && free_) {
      verdict += "; the run needs about " + FormatBytes(needed_) + " here and " +
                 FormatBytes(*free_) + " are free";
    } else if (recmgr::NewFilesGoToServer()) {
      verdict += "; the new file goes to the server the setting names";
    }
    return Verdict(verdict + ". Nothing was changed.");
  }

  int Run() {
    // No history file: nothing to do, unless the name holds something else, or an earlier run
    // stopped after its rename.
    if (FileExists(kHistoryFile) == 0) {
      const std::optional<NoHistoryFile> none = NoHistoryFileFound(kProgramName);
      return none ? Say(*none) : 0;
    }
    if (const int refused = CheckBeforeTheRename(); refused != 0) return refused;

    const bool oldFileWasThere = FileExists(kOldFile) != 0;
    platform::RunCommand(kRenameCommand, console_, kProgramName);
    if (FileExists(kHistoryFile) != 0) return RenameDidNotHappen(oldFileWasThere);

    BuildHistoryFileSpec(kNewRecLen);
    std::string createName = kCreateName;
    BtrCreate(createName);
    if (BtrStatus != 0) {
      return NotStarted("could not create the new " + std::string(kHistoryFile), kHistoryFile);
    }

    std::string newName = kHistoryFile;
    int16_t newDataLen = kNewRecLen;
    std::string newOwner;
    BtrOpen(newName, kModeExclusive, RecordBytes(newRecord_), kNewRecLen, newDataLen, newOwner);
    if (BtrStatus != 0) {
      return NotStarted("could not open the new " + OnDiskName(kHistoryFile), kHistoryFile);
    }

    std::string oldName = kOldFile;
    int16_t oldDataLen = kOldRecLen;
    std::string oldOwner;
    BtrOpen(oldName, kModeExclusive, RecordBytes(oldRecord_), kOldRecLen, oldDataLen, oldOwner);
    if (BtrStatus != 0) return NotStarted("could not open " + OnDiskName(kOldFile), kOldFile);

    // Drawn from here on, so that the lines of the rename and the opens stand on their own.
    meter_ = std::make_unique<platform::ProgressMeter>(kProgramName, total_,
                                                       platform::TerminalBesideStandardOutput());
    Retrieve(kFirstKey);
    // Records longer than the old layout do not fit the old record: the first read answers 22.
    bool wrongLayout = BtrStatus == kStatusDataLengthWrong;
    int16_t writeFailure = 0;
    int stopSignal = 0;
    while (BtrStatus == 0) {
      if ((stopSignal = StopRequested()) != 0) break;
      if (!RecordHasOldLength()) {
        wrongLayout = true;
        break;
      }
      ++read_;
      console_.Line(std::string_view(oldRecord_.HistId.data(), oldRecord_.HistId.size()));
      CarryRecord(oldRecord_, newRecord_);
      writeFailure = Insert();
      if (writeFailure != 0) break;
      meter_->Update(read_);
      Retrieve(kNextKey);
    }
    const int16_t endStatus = BtrStatus;

    // Each file closed on its own first, so that a failure names its status; close-all then
    // frees whatever is left. Closing the new file builds its indexes, which cannot stop part
    // way: a stop asked for meanwhile is said at once (the note is in place before the last
    // identifiers go out) and takes effect after it.
    const bool building = stopSignal == 0 && !wrongLayout && writeFailure == 0 &&
                          endStatus == kStatusEndOfFile && read_ > 0;
    if (building) {
      stopNote_ = std::string(meter_->ShowsClosingLine() ? "\r\033[K" : "") + kProgramName +
                  ": stop asked for: every record is carried and the indexes of " +
                  OnDiskName(kHistoryFile) +
                  " are being built; the run stops as soon as they are.\n";
      SayAtStopRequest(stopNote_.c_str());
    }
    console_.Flush();
    if (building) {
      meter_->Busy("building the indexes of " + OnDiskName(kHistoryFile) + " (" + Records(read_) +
                   " carried)");
    }
    const int16_t newClose = Close(kHistoryFile);
    SayAtStopRequest(nullptr);
    const int16_t oldClose = Close(kOldFile);
    BtrCloseAll();
    CopyPermissions(kOldFile, kHistoryFile);

    int exitCode = 0;
    if (stopSignal != 0) {
      exitCode = ExitCodeForSignal(stopSignal);
      Report("stopped by " + std::string(SignalName(stopSignal)) + " after " + CountOfTotal(read_) +
             ": " + OnDiskName(kHistoryFile) + " holds only those and is incomplete.");
      KeptAndHowToGoBack();
    } else if (wrongLayout) {
      const std::string records =
          lastLength_ > 0 && lastLength_ != kOldRecLen
              ? "records of " + std::to_string(lastLength_) + " bytes, not the "
              : "records longer than the ";
      exitCode = Report(OnDiskName(kOldFile) + " holds " + records + std::to_string(kOldRecLen) +
                        " bytes this program reads: is it the right program for this file? " +
                        CarriedBeforeIt() + ".");
      KeptAndHowToGoBack();
    } else if (writeFailure != 0) {
      exitCode = Report("inserting record " + Printable(oldRecord_.HistId) + " into " +
                        OnDiskName(kHistoryFile) + " failed (" + DescribeStatus(writeFailure) +
                        "): the copying stopped there, and " + OnDiskName(kHistoryFile) +
                        " is incomplete (it has also lost the records inserted since its last "
                        "commit).");
      KeptAndHowToGoBack();
    } else if (endStatus != kStatusEndOfFile) {
      exitCode =
          Report("reading " + OnDiskName(kOldFile) + " failed after " + Records(read_) + " (" +
                 DescribeStatus(endStatus) + "); the records after that point were not carried.");
    }
    // A failed write is said once: the close after it answers the same status.
    if (newClose != 0 && writeFailure == 0) {
      exitCode = Report("closing " + OnDiskName(kHistoryFile) + " failed (" +
                        DescribeStatus(newClose) + "): " + WhatTheFailedCloseLost() + ".");
      KeptAndHowToGoBack();
    } else if (refused_ > 0 && writeFailure == 0) {
      exitCode = Report(std::to_string(refused_) + " of " + std::to_string(read_) +
                        " records were not carried into " + OnDiskName(kHistoryFile) + "; " +
                        OnDiskName(kOldFile) + " still holds them all.");
      HowToGoBack();
    }
    if (oldClose != 0) {
      exitCode = Report("closing " + OnDiskName(kOldFile) + " failed (" + DescribeStatus(oldClose) +
                        "); the run only read it.");
    }
    console_.Flush();
    if (console_.OutputFailed()) {
      exitCode = Report("could not write the identifiers to standard output.");
    }
    // A stop asked for after the last record (while the indexes were built, or since) still
    // ends the run here, although the new file is complete.
    if (const int lateStop = StopRequested(); exitCode == 0 && lateStop != 0) {
      Report("stopped by " + std::string(SignalName(lateStop)) +
             " after the last record: " + OnDiskName(kHistoryFile) + " holds all " +
             Records(read_) + " and its indexes are built.");
      Report(OnDiskName(kOldFile) + " holds every record, unchanged. To check the new file:");
      Command(ToolCommand("histtool") + " verify oUpsHist.dat UpsHist.dat");
      HowToGoBack();
      return ExitCodeForSignal(lateStop);
    }
    if (exitCode == 0) {
      meter_->Finish(Records(read_) + " carried from layout " + std::to_string(kOldLayout) +
                     " to layout " + std::to_string(kNewLayout));
    }
    return exitCode;
  }

 private:
  // The checks before anything changes: answers 0 to go on, else the exit code (the reason
  // said). Nothing is changed either way.
  int CheckBeforeTheRename() {
    const std::string file = OnDiskName(kHistoryFile);
    // Opening the file counts its records, and a server is asked: a large file takes a moment.
    meter_ = std::make_unique<platform::ProgressMeter>(kProgramName, 0,
                                                       platform::TerminalBesideStandardOutput(),
                                                       "checking " + file + " before the rename");
    const int refused = CheckFileAndPlace(file);
    meter_.reset();
    return refused;
  }

  // The checks of CheckBeforeTheRename, one after another.
  int CheckFileAndPlace(const std::string& file) {
    const HistoryFileProbe probe = ProbeHistoryFile(kHistoryFile);
    if (probe.status == kStatusFileInUse) {
      Report(file + " is in use: another program has it open (" + DescribeStatus(probe.status) +
             ").");
      return NothingChanged("Let that program finish (or close it), then run " +
                            std::string(kProgramName) + " again.");
    }
    if (probe.status == kStatusNotOurFile) {
      Report(file + " is not a record-manager file, so it is no history file.");
      return NothingChanged("Put the history file in its place, then run " +
                            std::string(kProgramName) + " again.");
    }
    if (probe.status == kStatusAccessDenied &&
        platform::KindOfFile(platform::ResolveName(kHistoryFile).path) ==
            platform::FileKind::kUnreadable) {
      Report(file + " cannot be read (" + DescribeStatus(probe.status) + "): it is " +
             std::string(platform::DescribeFileKind(platform::FileKind::kUnreadable)) + ".");
      return NothingChanged("Run it as a user who may read and write the file.");
    }
    const platform::ResolvedName old = platform::ResolveName(kHistoryFile);
    const bool oldOnServer =
        old.status == platform::NameStatus::kOk && old.exists && recmgr::IsServerFile(old.path);
    if (probe.status != 0 && oldOnServer) {
      Report(file + " is a server file that cannot be opened (" +
             DescribeFileFailure(probe.status, kHistoryFile) + ").");
      return NothingChanged("Mend what the message says (docs/server-files.md), then run " +
                            std::string(kProgramName) + " again.");
    }
    if (probe.status == kStatusAccessDenied) {
      Report(file + " cannot be opened for the upgrade (" + DescribeStatus(probe.status) +
             "): the run needs to write in this directory.");
      return NothingChanged("Run it as a user who may write here.");
    }
    if (probe.status != 0) {
      Report(file + " cannot be opened (" + DescribeStatus(probe.status) +
             "): it is damaged or cut short, or not a history file.");
      Report("Nothing was changed.");
      Report("Check it with the command below, and restore it from a backup if it is damaged:");
      return Command(ToolCommand("rmutil") + " check " + ShellWord(file));
    }
    if (probe.recordLength != kOldRecLen) return WrongLayout(file, probe.recordLength);
    if (FileExists(kOldFile) != 0) return KeptFileInTheWay();
    if (const std::string problem = recmgr::ServerSettingProblem(); !problem.empty()) {
      const bool closed = problem.find_last_of(".?!") == problem.size() - 1;
      Report("the new file would go to a database server, but " + problem + (closed ? "" : "."));
      Report("Nothing was changed.");
      Report("Mend the setting (docs/server-files.md), or for a local run unset it:");
      return Command(std::string("unset ") + recmgr::ServerSettingName());
    }

    // A new file that goes to a database server takes no room here but its link's; an old file
    // on a server takes none here, so the new local file is sized from its records.
    const uint64_t oldBytes =
        oldOnServer ? LocalBytesFor(probe.records, kOldRecLen) : BytesOnDisk(kHistoryFile);
    const SpaceEstimate space = recmgr::NewFilesGoToServer()
                                    ? SpaceEstimate{}
                                    : SpaceNeeded(oldBytes, kOldRecLen, kNewRecLen);
    needed_ = space.total;
    free_ = FreeSpaceHere();
    if (const std::optional<uint64_t> free = free_; free && *free < space.total) {
      Report("not enough disk space: the upgrade of " + file + " needs about " +
             FormatBytes(space.total) + " here, and the file system has " + FormatBytes(*free) +
             " free.");
      Report("The run keeps " + file + " as it is and writes the new file beside it: about " +
             FormatBytes(space.newFile) + " for the new file, and up to " +
             FormatBytes(space.journal) +
             " more for its journal while the indexes are built at the end, with a tenth to "
             "spare.");
      return NothingChanged("Free at least " + FormatBytes(space.total - *free) +
                            " here (or copy the directory to a larger file system), then run " +
                            std::string(kProgramName) + " again.");
    }
    if (const int signal = StopRequested(); signal != 0) {
      Report("stopped by " + std::string(SignalName(signal)) + " before anything was changed.");
      return ExitCodeForSignal(signal);
    }
    total_ = probe.records;
    // Said once, and the run goes on: damage to such a file's record bytes cannot be told.
    if (recmgr::FileFormatVersion(platform::ResolveName(kHistoryFile).path) == 1) {
      Report("note: " + file +
             " is of the first file format: its records carry no checksums, so damage to their "
             "bytes cannot be told as they are read and would be carried. The way to look at it "
             "first:");
      Command(ToolCommand("rmutil") + " check " + ShellWord(file));
    }
    return 0;
  }

  int Verdict(const std::string& line) {
    if (std::printf("%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) {
      return Report(std::string("could not write to standard output: ") + std::strerror(errno));
    }
    return 0;
  }

  int WrongLayout(const std::string& file, uint16_t recordLength) {
    const int layout = LayoutOfRecordLength(recordLength);
    std::string what = file + " holds " + DescribeRecords(recordLength);
    if (layout == 0) {
      what += " (229, 231 or 241): it is no history file";
    } else if (layout < kOldLayout) {
      what += ": run reform2 first, then reform3";
    } else if (layout == kNewLayout && layout < 3) {
      what += ": it has already been upgraded by " + std::string(kProgramName) +
              "; run reform3 to go on";
    } else {
      what += ": it has already been upgraded to the last layout; there is nothing more to do";
    }
    Report(what + ".");
    Report("Nothing was changed.");
    if (layout == kNewLayout && layout < 3 && FileExists(kOldFile) != 0) {
      Report("reform3 needs the name " + OnDiskName(kOldFile) + " free: first keep the layout-" +
             std::to_string(kOldLayout) + " file elsewhere, for instance with:");
      Command(MoveAsideCommand(kOldFile, "layout" + std::to_string(kOldLayout)));
    }
    return 1;
  }

  // An earlier run's kept file would stop the rename.
  int KeptFileInTheWay() {
    const std::string file = OnDiskName(kHistoryFile);
    Report(file + " cannot be renamed: an " + OnDiskName(kOldFile) +
           " is already there (left by an earlier run?).");
    Report("Nothing was changed: " + file + " still holds its records.");
    Report("Move " + OnDiskName(kOldFile) +
           " out of the way (keep it if you may still need it), for instance with:");
    Command(MoveAsideCommand(kOldFile, "earlier-run"));
    return Report("Then run " + std::string(kProgramName) + " again.");
  }

  // What a directory without a history file holds instead, and what to do.
  int Say(const NoHistoryFile& none) {
    for (const std::string& line : none.lines) Report(line);
    if (!none.command.empty()) Command(none.command);
    if (!none.afterwards.empty()) Report(none.afterwards);
    return 1;
  }

  // A command for the operator, on a line of its own so that it can be copied as it stands.
  int Command(const std::string& command) {
    if (meter_) meter_->Clear();
    console_.Error("    " + command);
    return 1;
  }

  int NothingChanged(const std::string& todo) {
    Report("Nothing was changed.");
    return Report(todo);
  }

  // "12 of 30 records" (the total as the old file's statistics gave it).
  std::string CountOfTotal(uint64_t done) const {
    return platform::ProgressMeter::FormatCount(done) + " of " + Records(total_);
  }

  // "Nothing was carried before it" or "12 records were carried before it".
  std::string CarriedBeforeIt() const {
    if (read_ == 0) return "Nothing was carried";
    return std::to_string(read_) + (read_ == 1 ? " record was" : " records were") +
           " carried before it";
  }

  // After the new file was created: the old file is intact, and this is the way back.
  void KeptAndHowToGoBack() {
    Report(OnDiskName(kOldFile) + " holds every record, unchanged.");
    HowToGoBack();
  }

  int HowToGoBack() {
    Report("To go back to the state before the run:");
    return Command(UndoCommand());
  }

  // What a failed last close of the new file lost, as the offline check of it tells: the records
  // since its last commit, or none of them but the whole of the indexes the close was building.
  std::string WhatTheFailedCloseLost() const {
    const std::string file = OnDiskName(kHistoryFile);
    const recmgr::CheckReport check = recmgr::CheckFile(platform::ResolveName(kHistoryFile).path);
    const auto carried = static_cast<uint64_t>(read_ - refused_);
    if (check.records >= carried && check.ok) {
      return "every record carried is in " + file +
             ", and it checks whole; still, it is not to be used before it is verified";
    }
    if (check.records >= carried) {
      return "every record carried is in " + file + ", but it does not check whole (" +
             check.detail + "): its indexes, which the close was building, are not to be trusted";
    }
    if (check.records == 0 && !check.ok) {
      return "the records inserted since its last commit may be lost, or only its indexes be "
             "left to build; it cannot be read now to tell (" +
             check.detail + "), so take " + file + " for incomplete";
    }
    return file + " holds " + Records(check.records) + " of the " + Records(carried) +
           " carried: those inserted since its last commit are lost, so " + file + " is incomplete";
  }

  int16_t Close(const char* fileName) {
    std::string name = fileName;
    BtrClose(name);
    return BtrStatus;
  }

  void Retrieve(const char* keyword) {
    std::string name = kOldFile;
    std::string key(30, ' ');
    BtrGet(name, 0, RecordBytes(oldRecord_), key, "", keyword);
  }

  // A record of another length than the old layout's would be carried wrongly.
  bool RecordHasOldLength() {
    int16_t slot = 0, recLen = 0;
    std::string name;
    BtrSlotInfo(slot, name, recLen, lastLength_);
    return lastLength_ == kOldRecLen;
  }

  // Inserts the new record; answers the status when it is one that leaves the new file
  // incomplete (a full disk or an I/O error: writes answered 0 before may be lost), else 0.
  int16_t Insert() {
    std::string name = kHistoryFile;
    std::string key(newRecord_.HistId.begin(), newRecord_.HistId.end());
    int16_t dataLen = kNewRecLen;
    BtrInsert(name, 0, RecordBytes(newRecord_), key, dataLen);
    const int16_t status = BtrStatus;
    // The key buffer's content goes back into HistId, cut or padded to its width.
    newRecord_.HistId.fill(' ');
    std::memcpy(newRecord_.HistId.data(), key.data(),
                std::min(key.size(), newRecord_.HistId.size()));
    if (status == kStatusDiskFull || status == kStatusIoError) return status;
    if (status != 0) {
      ++refused_;
      Report("record " + Printable(oldRecord_.HistId) + " not carried: insertion refused (" +
             DescribeStatus(status) + ").");
    }
    return 0;
  }

  int RenameDidNotHappen(bool oldFileWasThere) {
    const std::string file = OnDiskName(kHistoryFile);
    // The checks found the name free; one put there since stops the rename all the same.
    if (oldFileWasThere) return KeptFileInTheWay();
    if (FileExists(kOldFile) != 0) {
      // The rename moved one file, yet a history file is still there: two names that differ
      // only in case stood side by side.
      Report(
          "after the rename a history file is still there: the directory holds two files "
          "named UpsHist.dat that differ only in case; one of them is now " +
          OnDiskName(kOldFile) + ".");
      return Report("Nothing else was changed. Keep one history file under the name " +
                    std::string(kHistoryFile) + ", move the others away, then run " +
                    std::string(kProgramName) + " again.");
    }
    Report(file + " was not renamed (see the message above).");
    Report("Nothing was changed: " + file + " still holds its records.");
    return Report("Mend what the message says, then run " + std::string(kProgramName) + " again.");
  }

  int NotStarted(const std::string& what, const char* name) {
    const int16_t status = BtrStatus;
    BtrCloseAll();
    const std::string inUse =
        status == kStatusFileInUse ? " Another program opened it just after the checks." : "";
    Report(what + " (" + DescribeFileFailure(status, name) + "); nothing was copied." + inUse);
    Report(FileState(kOldFile) + " (the records, unchanged); " + FileState(kHistoryFile) + ".");
    return HowToGoBack();
  }

  int Report(const std::string& message) {
    if (meter_) meter_->Clear();
    console_.Error(std::string(kProgramName) + ": " + message);
    return 1;
  }

  platform::Console& console_;
  std::unique_ptr<platform::ProgressMeter> meter_;
  std::string stopNote_;  // said by the signal handler while the indexes are built
  uint64_t needed_ = 0;   // bytes the run needs here
  std::optional<uint64_t> free_;
  OldRecord oldRecord_{};
  NewRecord newRecord_{};
  int16_t lastLength_ = 0;
  uint64_t total_ = 0;
  long read_ = 0;
  long refused_ = 0;
};

}  // namespace
}  // namespace reform

namespace {

// Help and version text to standard output; a write that fails is an error (exit 1), as for
// every other program.
int PrintText(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: writing standard output failed: %s\n", reform::kProgramName,
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  return 0;
}

std::string HelpText() {
  char text[2048];
  std::snprintf(
      text, sizeof text,
      "Usage: %s [--check]\n"
      "Carries the history file UpsHist.dat from layout %d (%d-byte records) to layout %d\n"
      "(%d-byte records). Run it in the directory that holds UpsHist.dat, with no\n"
      "arguments. It first checks that the file is a history file of layout %d, that no\n"
      "other program has it open and that the disk has room; then it renames UpsHist.dat\n"
      "to oUpsHist.dat (on disk oupshist.dat), which it keeps unchanged, creates a new\n"
      "UpsHist.dat (on disk UPSHIST.DAT) and carries every record across, printing each\n"
      "identifier on a line of its own. On a terminal it shows its progress on standard\n"
      "error. To go back afterwards: histtool undo.\n"
      "With --check it makes every check it makes before it changes anything (the file,\n"
      "the name of the kept file, the server setting when there is one, the disk space),\n"
      "says what it found and stops: exit code 0 when the run would start, 1 when not;\n"
      "nothing is changed either way.\n"
      "Exit codes: 0 done (or no UpsHist.dat here), 1 something went wrong (said on\n"
      "standard error), 2 wrong command line or an error of the run-time environment,\n"
      "130 stopped by SIGINT, 143 stopped by SIGTERM.\n",
      reform::kProgramName, reform::kOldLayout, reform::kOldRecLen, reform::kNewLayout,
      reform::kNewRecLen, reform::kOldLayout);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // The run takes no arguments but --check; anything else is answered without touching a file.
  bool checkOnly = false;
  if (argc > 1) {
    const std::string arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) return PrintText(HelpText());
    if (argc == 2 && arg == "--version") {
      return PrintText(std::string(reform::kProgramName) + " (histreform) " + HISTREFORM_VERSION +
                       "\n");
    }
    if (argc == 2 && arg == "--check") {
      checkOnly = true;
    } else {
      std::fprintf(stderr,
                   "%s: takes no arguments but --check (try --help); nothing was changed.\n",
                   reform::kProgramName);
      return 2;
    }
  }
  // A reader of the identifier lines that goes away must not stop the copying half way: the
  // write fails instead, and the run says so at the end.
  std::signal(SIGPIPE, SIG_IGN);
  reform::CatchStopRequests();
  platform::Console& console = platform::StandardConsole();
  int exitCode = 2;
  try {
    recmgr::MakeResident();
    reform::UpgradeRun run(console);
    exitCode = checkOnly ? run.Check() : run.Run();
  } catch (const btrlib::RuntimeEnvironmentError& error) {
    console.Error(std::string(reform::kProgramName) + ": " + error.what());
  } catch (const std::exception& error) {
    console.Error(std::string(reform::kProgramName) + ": " + error.what());
  }
  console.Flush();
  return exitCode;
}
