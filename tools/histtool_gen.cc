// histtool gen: a new history file of sample records, created with the history file definition.
#include <cstdio>

#include "btrlib/btrlib.h"
#include "platform/progress.h"
#include "reform/hist_layouts.h"
#include "reform/history_definition.h"
#include "reform/operator_text.h"
#include "reform/status_text.h"
#include "rmcall/status.h"
#include "tools/history_sample.h"
#include "tools/histtool_commands.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

using namespace rmcall::statuses;

// Any number other than 1 or 2 counts as layout 3, so the range must be checked by the caller, as
// the command line does.
int16_t RecordLengthOf(int layout) {
  return layout == 1 ? reform::kRecLenV1 : layout == 2 ? reform::kRecLenV2 : reform::kRecLenV3;
}

}  // namespace

int GenerateHistoryFile(int layout, uint64_t records, uint64_t seed, const std::string& file) {
  const int16_t recLen = RecordLengthOf(layout);
  // Must come before the create, which is handed a name and no definition.
  reform::BuildHistoryFileSpec(recLen);
  // The library gets its own copy, so `file` keeps the user's spelling for the messages.
  std::string name = file;
  BtrCreateNew(name);  // never over an existing file
  // Tested apart from other failures because the user can act on it: choose another name or remove
  // the file.
  if (BtrStatus == kStatusFileExists) {
    throw ToolError{file + " already exists; gen only makes new files"};
  }
  if (BtrStatus != 0) {
    throw ToolError{"cannot create " + file + " (" + reform::DescribeFileFailure(BtrStatus, file) +
                    ")"};
  }

  LibraryFile out(file);
  const std::vector<uint64_t> order = SampleOrder(records, seed);
  platform::ProgressMeter progress("gen", records, platform::TerminalStandardError());
  uint64_t done = 0;
  for (const uint64_t index : order) {
    std::vector<uint8_t> record = SampleRecord(layout, seed, index);
    // The identifier is the first 6 bytes of the record in all three layouts. `key` and `dataLen`
    // are made anew in each round, so nothing an insert leaves in them reaches the next.
    std::string key(record.begin(), record.begin() + 6);
    int16_t dataLen = recLen;
    BtrInsert(out.name(), 0, record, key, dataLen);
    if (BtrStatus != 0) {
      // `done` rises only after a good status, so it counts the records already in the file. The
      // partial file stays, and a second gen would refuse it as existing, hence the advice to
      // remove it.
      throw ToolError{"record " + Quoted(std::string(record.begin(), record.begin() + 6)) +
                      " was refused (" + Status(BtrStatus) + ") after " + std::to_string(done) +
                      " records; " + file + " is incomplete: remove it and make it again"};
    }
    progress.Update(++done);
  }
  // Closed before success is reported and before the name on disk is looked up.
  out.Close();
  progress.Finish(platform::ProgressMeter::FormatCount(records) + " records of layout " +
                  std::to_string(layout) + " made");
  // The shell needs the spelling on disk (the record manager upper-cases the names it creates).
  const std::string onDisk = reform::OnDiskName(file);
  const std::string shown = onDisk == file ? file : file + " (on disk " + onDisk + ")";
  std::printf("%s: %llu records of layout %d (%d bytes each), seed %llu\n", shown.c_str(),
              static_cast<unsigned long long>(records), layout, recLen,
              static_cast<unsigned long long>(seed));
  return kExitOk;
}

}  // namespace tools
