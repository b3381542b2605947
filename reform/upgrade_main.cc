// The upgrade run: renames UpsHist.dat to oUpsHist.dat, creates a new UpsHist.dat with the
// history file definition and carries every record across in HistId order, widened to the next
// layout, printing each identifier on a line of its own. Built as reform2 and reform3 (see
// reform/upgrade_step.h). Standard output carries the identifier lines only; anything that goes
// wrong is said on standard error and ends the run with exit code 1.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "btrlib/btrlib.h"
#include "platform/command_interpreter.h"
#include "platform/console.h"
#include "platform/names.h"
#include "recmgr/resident.h"
#include "reform/file_exists.h"
#include "reform/history_definition.h"
#include "reform/status_text.h"
#include "reform/upgrade_step.h"

namespace reform {
namespace {

constexpr const char* kHistoryFile = "UpsHist.dat";
constexpr const char* kRenameCommand = "ren upshist.dat oupshist.dat";
constexpr const char* kCreateName = "upshist.dat";
constexpr const char* kOldFile = "oUpsHist.dat";
constexpr const char* kFirstKey = "LO";
constexpr const char* kNextKey = "NX";
constexpr const char* kHowToGoBack =
    "To return to the state before the run, remove UpsHist.dat and rename oUpsHist.dat to "
    "UpsHist.dat.";
constexpr const char* kHowToGoBackIfCreated =
    "To return to the state before the run, remove UpsHist.dat if present and rename "
    "oUpsHist.dat to UpsHist.dat.";

template <class Record>
DataBuffer RecordBytes(Record& record) {
  return {reinterpret_cast<uint8_t*>(&record), sizeof(Record)};
}

// An identifier as it reads in a message: bytes other than printable ASCII as \xNN.
std::string Printable(std::span<const char> bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out.append(hex);
    }
  }
  return "\"" + out + "\"";
}

// "UpsHist.dat: absent" or "UpsHist.dat: present, 12288 bytes".
std::string FileState(const char* name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  struct stat st {};
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists ||
      ::stat(resolved.path.c_str(), &st) != 0) {
    return std::string(name) + ": absent";
  }
  return std::string(name) + ": present, " + std::to_string(st.st_size) + " bytes";
}

class UpgradeRun {
 public:
  explicit UpgradeRun(platform::Console& console) : console_(console) {}

  int Run() {
    // No history file: nothing to do.
    if (FileExists(kHistoryFile) == 0) return 0;

    const bool oldFileWasThere = FileExists(kOldFile) != 0;
    platform::RunCommand(kRenameCommand, console_);
    if (FileExists(kHistoryFile) != 0) return RenameDidNotHappen(oldFileWasThere);

    BuildHistoryFileSpec(kNewRecLen);
    std::string createName = kCreateName;
    BtrCreate(createName);
    if (BtrStatus != 0) return NotStarted("could not create the new UpsHist.dat");

    std::string newName = kHistoryFile;
    int16_t newDataLen = kNewRecLen;
    std::string newOwner;
    BtrOpen(newName, 0, RecordBytes(new_record_), kNewRecLen, newDataLen, newOwner);
    if (BtrStatus != 0) return NotStarted("could not open the new UpsHist.dat");

    std::string oldName = kOldFile;
    int16_t oldDataLen = kOldRecLen;
    std::string oldOwner;
    BtrOpen(oldName, 0, RecordBytes(old_record_), kOldRecLen, oldDataLen, oldOwner);
    if (BtrStatus != 0) return NotStarted("could not open oUpsHist.dat");

    Retrieve(kFirstKey);
    // Records longer than the old layout do not fit the old record: the first read answers 22.
    bool wrongLayout = BtrStatus == kStatusDataLengthWrong;
    int16_t writeFailure = 0;
    while (BtrStatus == 0) {
      if (!RecordHasOldLength()) {
        wrongLayout = true;
        break;
      }
      ++read_;
      console_.Line(std::string_view(old_record_.HistId.data(), old_record_.HistId.size()));
      CarryRecord(old_record_, new_record_);
      writeFailure = Insert();
      if (writeFailure != 0) break;
      Retrieve(kNextKey);
    }
    const int16_t endStatus = BtrStatus;

    // Each file closed on its own first, so that a failure names its status; close-all then
    // frees whatever is left.
    const int16_t newClose = Close(kHistoryFile);
    const int16_t oldClose = Close(kOldFile);
    BtrCloseAll();

    int exitCode = 0;
    if (wrongLayout) {
      const std::string records =
          last_length_ > 0 && last_length_ != kOldRecLen
              ? "records of " + std::to_string(last_length_) + " bytes, not the "
              : "records longer than the ";
      exitCode = Report("oUpsHist.dat holds " + records + std::to_string(kOldRecLen) +
                        " bytes this program reads: is it the right program for this file? " +
                        CarriedBeforeIt() + ".");
      KeptAndHowToGoBack();
    } else if (writeFailure != 0) {
      exitCode = Report("inserting record " + Printable(old_record_.HistId) +
                        " into UpsHist.dat failed (" + DescribeStatus(writeFailure) +
                        "): the copying stopped there, and UpsHist.dat is incomplete (it has " +
                        "also lost the records inserted since its last commit).");
      KeptAndHowToGoBack();
    } else if (endStatus != kStatusEndOfFile) {
      exitCode =
          Report("reading oUpsHist.dat failed after " + std::to_string(read_) + " records (" +
                 DescribeStatus(endStatus) + "); the records after that point were not carried.");
    }
    // A failed write is said once: the close after it answers the same status.
    if (newClose != 0 && writeFailure == 0) {
      exitCode = Report("closing UpsHist.dat failed (" + DescribeStatus(newClose) +
                        "): the records inserted since its last commit are lost, so UpsHist.dat "
                        "is incomplete.");
      KeptAndHowToGoBack();
    } else if (refused_ > 0 && writeFailure == 0) {
      exitCode = Report(std::to_string(refused_) + " of " + std::to_string(read_) +
                        " records were not carried into UpsHist.dat; oUpsHist.dat still " +
                        "holds them all.");
    }
    if (oldClose != 0) {
      exitCode = Report("closing oUpsHist.dat failed (" + DescribeStatus(oldClose) +
                        "); the run only read it.");
    }
    console_.Flush();
    if (console_.OutputFailed()) {
      exitCode = Report("could not write the identifiers to standard output.");
    }
    return exitCode;
  }

 private:
  // "Nothing was carried before it" or "12 records were carried before it".
  std::string CarriedBeforeIt() const {
    if (read_ == 0) return "Nothing was carried";
    return std::to_string(read_) + (read_ == 1 ? " record was" : " records were") +
           " carried before it";
  }

  // After the new file was created: the old file is intact, and this is the way back.
  void KeptAndHowToGoBack() {
    Report("oUpsHist.dat holds every record, unchanged.");
    Report(kHowToGoBack);
  }

  int16_t Close(const char* fileName) {
    std::string name = fileName;
    BtrClose(name);
    return BtrStatus;
  }

  void Retrieve(const char* keyword) {
    std::string name = kOldFile;
    std::string key(30, ' ');
    BtrGet(name, 0, RecordBytes(old_record_), key, "", keyword);
  }

  // A record of another length than the old layout's would be carried wrongly.
  bool RecordHasOldLength() {
    int16_t slot = 0, recLen = 0;
    std::string name;
    BtrSlotInfo(slot, name, recLen, last_length_);
    return last_length_ == kOldRecLen;
  }

  // Inserts the new record; answers the status when it is one that leaves the new file
  // incomplete (a full disk or an I/O error: writes answered 0 before may be lost), else 0.
  int16_t Insert() {
    std::string name = kHistoryFile;
    std::string key(new_record_.HistId.begin(), new_record_.HistId.end());
    int16_t dataLen = kNewRecLen;
    BtrInsert(name, 0, RecordBytes(new_record_), key, dataLen);
    const int16_t status = BtrStatus;
    // The key buffer's content goes back into HistId, cut or padded to its width.
    new_record_.HistId.fill(' ');
    std::memcpy(new_record_.HistId.data(), key.data(),
                std::min(key.size(), new_record_.HistId.size()));
    if (status == kStatusDiskFull || status == kStatusIoError) return status;
    if (status != 0) {
      ++refused_;
      Report("record " + Printable(old_record_.HistId) + " not carried: insertion refused (" +
             DescribeStatus(status) + ").");
    }
    return 0;
  }

  int RenameDidNotHappen(bool oldFileWasThere) {
    if (oldFileWasThere) {
      Report(
          "UpsHist.dat was not renamed: an oUpsHist.dat is already there (left by an earlier "
          "run?).");
      Report("Nothing was changed: UpsHist.dat still holds its records.");
      return Report(
          "Move oUpsHist.dat out of the way (keep it if you may still need it), then run " +
          std::string(kProgramName) + " again.");
    }
    if (FileExists(kOldFile) != 0) {
      // The rename moved one file, yet a history file is still there: two names that differ
      // only in case stood side by side.
      Report(
          "after the rename a history file is still there: the directory holds two files "
          "named UpsHist.dat that differ only in case; one of them is now oUpsHist.dat.");
      return Report(
          "Nothing else was changed. Keep one history file under the name UpsHist.dat, "
          "move the others away, then run " +
          std::string(kProgramName) + " again.");
    }
    Report("UpsHist.dat was not renamed (see the message above).");
    Report("Nothing was changed: UpsHist.dat still holds its records.");
    return Report("Mend what the message says, then run " + std::string(kProgramName) + " again.");
  }

  int NotStarted(const std::string& what) {
    const int16_t status = BtrStatus;
    BtrCloseAll();
    Report(what + " (" + DescribeStatus(status) + "); nothing was copied.");
    Report(FileState(kOldFile) + " (the records, unchanged); " + FileState(kHistoryFile) + ".");
    return Report(kHowToGoBackIfCreated);
  }

  int Report(const std::string& message) {
    console_.Error(std::string(kProgramName) + ": " + message);
    return 1;
  }

  platform::Console& console_;
  OldRecord old_record_{};
  NewRecord new_record_{};
  int16_t last_length_ = 0;
  long read_ = 0;
  long refused_ = 0;
};

}  // namespace
}  // namespace reform

int main(int argc, char** argv) {
  // The run takes no arguments; any it is given are answered without touching a file.
  if (argc > 1) {
    const std::string arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::printf(
          "Usage: %s\n"
          "Run it in the directory that holds UpsHist.dat. It renames UpsHist.dat to\n"
          "oUpsHist.dat, which it keeps, creates a new UpsHist.dat in the next record layout and\n"
          "carries every record across, printing each identifier on a line of its own.\n"
          "It takes no arguments. Exit code 0 when all went well, 1 when anything went wrong\n"
          "(said on standard error).\n",
          reform::kProgramName);
      return 0;
    }
    std::fprintf(stderr, "%s: takes no arguments (try --help); nothing was changed.\n",
                 reform::kProgramName);
    return 2;
  }
  // A reader of the identifier lines that goes away must not stop the copying half way: the
  // write fails instead, and the run says so at the end.
  std::signal(SIGPIPE, SIG_IGN);
  platform::Console& console = platform::StandardConsole();
  int exitCode = 2;
  try {
    recmgr::MakeResident();
    exitCode = reform::UpgradeRun(console).Run();
  } catch (const btrlib::RuntimeEnvironmentError& error) {
    console.Error(std::string(reform::kProgramName) + ": " + error.what());
  } catch (const std::exception& error) {
    console.Error(std::string(reform::kProgramName) + ": " + error.what());
  }
  console.Flush();
  return exitCode;
}
