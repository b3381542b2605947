// histtool show: the records of a history file in identifier order, decoded field by field.
#include <cstdio>
#include <cstring>
#include <string>

#include "btrlib/btrlib.h"
#include "reform/hist_layouts.h"
#include "reform/status_text.h"
#include "rmcall/status.h"
#include "tools/histtool_commands.h"
#include "tools/record_format.h"
#include "tools/tool_support.h"

namespace tools {

// Walks a history file by key 0 and prints a numbered heading per record with one line per field.
// The record length selects the field list once, and that list decodes each record that BtrGet
// puts into the shared buffer. BtrStatus steers the loop after each read: end of file ends it, any
// other nonzero status throws. A negative limit means no limit.
int ShowHistoryFile(const std::string& file, long limit, const std::optional<std::string>& from) {
  LibraryFile in(file);
  const auto fields = reform::FieldsForRecordLength(in.stat().recordLength);
  if (fields.empty()) {
    throw ToolError{file + " has records of " + std::to_string(in.stat().recordLength) +
                    " bytes, which is no history layout (229, 231 or 241)"};
  }
  std::vector<uint8_t> record(in.stat().recordLength);
  long shown = 0;
  // Key 0 is the identifier, blank-padded: --from starts at the first one equal or after it.
  std::string key(255, ' ');
  const char* keyword = "LO";
  if (from) {
    // Overwriting as many blanks as the text has bytes keeps the key at 255: "AB" leaves 253
    // blanks behind it.
    key.replace(0, from->size(), *from);
    keyword = "GE";
  }
  while (limit < 0 || shown < limit) {
    BtrGet(in.name(), 0, record, key, "", keyword);
    keyword = "NX";
    if (BtrStatus == rmcall::kStatusEndOfFile) break;
    if (BtrStatus != 0) {
      throw ToolError{"reading " + file + " failed after " + std::to_string(shown) + " records (" +
                      Status(BtrStatus) + ")"};
    }
    // Catches a failed write from an earlier record, so a broken output does not read on through
    // the file.
    if (std::ferror(stdout) != 0) throw ToolError{"writing standard output failed"};
    ++shown;
    if (from) {
      std::printf("%srecord %ld from identifier %s\n", shown > 1 ? "\n" : "", shown,
                  Quoted(*from).c_str());
    } else {
      std::printf("%srecord %ld of %u\n", shown > 1 ? "\n" : "", shown, in.stat().records);
    }
    for (const reform::FieldInfo& field : fields) {
      std::printf("  %-7s %s\n", std::string(field.name).c_str(),
                  FormatField(field, record).c_str());
    }
  }
  // With a limit of 0 nothing was read, so nothing can be said about the file being empty.
  if (shown == 0 && limit != 0) {
    if (from) {
      std::printf("%s holds no record with identifier %s or after it\n", file.c_str(),
                  Quoted(*from).c_str());
    } else {
      std::printf("%s holds no records\n", file.c_str());
    }
  }
  return kExitOk;
}

}  // namespace tools
