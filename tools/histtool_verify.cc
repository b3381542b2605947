// histtool verify: checks that NEW is the upgrade of OLD by one layout step.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "platform/names.h"
#include "platform/progress.h"
#include "recmgr/check.h"
#include "reform/hist_layouts.h"
#include "reform/status_text.h"
#include "rmcall/status.h"
#include "tools/histtool_commands.h"
#include "tools/json_output.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

struct Step {
  uint16_t oldLength;
  uint16_t newLength;
  int newLayout;
  const char* addedField;
  uint8_t addedByte;  // every byte of the added field
};
constexpr Step kSteps[] = {{229, 231, 2, "Int6", 0x00}, {231, 241, 3, "Text8", 0x20}};

// The keys the history file definition gives: position, length, flags, extended type.
struct ExpectedKey {
  uint16_t position, length, flags;
  uint8_t extType;
};
constexpr ExpectedKey kHistoryKeys[] = {
    {1, 6, 2, 0}, {7, 30, 3, 0}, {37, 30, 3, 0}, {222, 4, 259, 14}, {226, 4, 259, 14}};

struct Difference {
  std::string what;
};

void CheckDefinition(const FileStat& stat) {
  bool same = stat.keys.size() == std::size(kHistoryKeys);
  for (std::size_t k = 0; same && k < stat.keys.size(); ++k) {
    const StatKey& key = stat.keys[k];
    const ExpectedKey& want = kHistoryKeys[k];
    same = key.segments.size() == 1 && key.segments[0].position == want.position &&
           key.segments[0].length == want.length && key.segments[0].flags == want.flags &&
           key.segments[0].extType == want.extType;
  }
  if (!same) throw Difference{"NEW does not have the keys of the history file definition"};
}

// The first field whose bytes differ between the two records, by name.
std::string FirstDifferentField(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                std::size_t length) {
  for (const reform::FieldInfo& field : reform::FieldsForRecordLength(length)) {
    if (std::memcmp(a.data() + field.offset, b.data() + field.offset, field.width) != 0) {
      return std::string(field.name);
    }
  }
  return "?";
}

std::string IdOf(const std::vector<uint8_t>& record) {
  return Quoted(std::string(record.begin(), record.begin() + 6));
}

// Reads both files in key-0 order side by side; returns the number of records.
uint64_t CompareRecords(LibraryFile& oldFile, LibraryFile& newFile, const Step& step,
                        platform::ProgressMeter& progress) {
  std::vector<uint8_t> oldRecord(step.oldLength), newRecord(step.newLength);
  uint64_t count = 0;
  for (const char* keyword = "LO";; keyword = "NX") {
    std::string oldKey(255, ' '), newKey(255, ' ');
    BtrGet(oldFile.name(), 0, oldRecord, oldKey, "", keyword);
    const int16_t oldStatus = BtrStatus;
    BtrGet(newFile.name(), 0, newRecord, newKey, "", keyword);
    const int16_t newStatus = BtrStatus;
    for (const auto& [status, file] : {std::pair{oldStatus, &oldFile}, {newStatus, &newFile}}) {
      if (status != 0 && status != rmcall::kStatusEndOfFile) {
        throw ToolError{"reading " + file->given() + " failed after " + std::to_string(count) +
                        " records (" + Status(status) + ")"};
      }
    }
    if (oldStatus != 0 && newStatus != 0) return count;
    if (newStatus != 0) {
      throw Difference{"NEW lacks record " + IdOf(oldRecord) + " and any after it (" +
                       std::to_string(count) + " records matched)"};
    }
    if (oldStatus != 0) {
      throw Difference{"NEW has records that OLD does not, from " + IdOf(newRecord)};
    }
    ++count;
    if (std::memcmp(oldRecord.data(), newRecord.data(), 6) != 0) {
      throw Difference{"record " + std::to_string(count) + " is " + IdOf(oldRecord) +
                       " in OLD but " + IdOf(newRecord) + " in NEW"};
    }
    if (std::memcmp(oldRecord.data(), newRecord.data(), step.oldLength) != 0) {
      throw Difference{"record " + IdOf(oldRecord) + ": field " +
                       FirstDifferentField(oldRecord, newRecord, step.oldLength) +
                       " is not carried unchanged"};
    }
    for (std::size_t i = step.oldLength; i < step.newLength; ++i) {
      if (newRecord[i] != step.addedByte) {
        throw Difference{"record " + IdOf(oldRecord) + ": the added field " + step.addedField +
                         " is not " + (step.addedByte == 0 ? "0" : "blank")};
      }
    }
    progress.Update(count);
  }
}

std::string PosixPath(const std::string& name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  return resolved.status == platform::NameStatus::kOk ? resolved.path : name;
}

}  // namespace

namespace {

// What verify found, for the text line or the JSON object.
struct Verdict {
  const Step* step = nullptr;
  uint64_t records = 0;
  std::optional<std::string> difference;
};

Verdict Verify(const std::string& oldName, const std::string& newName, bool showProgress) {
  const platform::ProgressTarget target =
      showProgress ? platform::TerminalStandardError() : platform::ProgressTarget{};
  // Opening a file counts its records; a large one takes a moment.
  std::optional<platform::ProgressMeter> opening(std::in_place, "verify", 0, target,
                                                 "opening " + oldName + " and " + newName);
  LibraryFile oldFile(oldName);
  LibraryFile newFile(newName);
  opening.reset();
  Verdict verdict;
  try {
    for (const Step& s : kSteps) {
      if (s.oldLength == oldFile.stat().recordLength) verdict.step = &s;
    }
    if (verdict.step == nullptr) {
      throw ToolError{oldName + " has records of " + std::to_string(oldFile.stat().recordLength) +
                      " bytes: not layout 1 (229) or 2 (231)"};
    }
    const Step& step = *verdict.step;
    if (newFile.stat().recordLength != step.newLength) {
      throw Difference{"NEW has records of " + std::to_string(newFile.stat().recordLength) +
                       " bytes; the upgrade of OLD gives " + std::to_string(step.newLength)};
    }
    CheckDefinition(newFile.stat());
    // Two passes, each with its line: the records side by side, then the keys of NEW against
    // its records. The first meter gives the closing line, timed from the start.
    const uint64_t records = oldFile.stat().records;
    platform::ProgressMeter progress("verify", records, target);
    const uint64_t count = CompareRecords(oldFile, newFile, step, progress);
    progress.Clear();
    newFile.Close();
    oldFile.Close();
    platform::ProgressTarget keysTarget = target;
    keysTarget.closing = false;
    // The check reads the file as a whole before its first record.
    platform::ProgressMeter keys("verify, keys of " + newName, count, keysTarget,
                                 "checking the file as a whole");
    const recmgr::CheckReport report =
        recmgr::CheckFile(PosixPath(newName), [&keys](uint64_t done) { keys.Update(done); });
    keys.Clear();
    if (!report.ok) throw Difference{"the keys of NEW are not consistent: " + report.detail};
    progress.Finish(platform::ProgressMeter::FormatCount(count) +
                    " records compared, keys consistent");
    verdict.records = count;
  } catch (const Difference& difference) {
    verdict.difference = difference.what;
  }
  return verdict;
}

void PrintVerdict(const std::string& oldName, const std::string& newName, const Verdict& verdict) {
  if (verdict.difference) {
    std::printf("DIFFERENT: %s (OLD %s, NEW %s)\n", verdict.difference->c_str(), oldName.c_str(),
                newName.c_str());
    return;
  }
  std::printf(
      "OK: %llu records carried from %s to %s (layout %d), carried bytes identical, "
      "%s as set by the upgrade, keys consistent\n",
      static_cast<unsigned long long>(verdict.records), oldName.c_str(), newName.c_str(),
      verdict.step->newLayout, verdict.step->addedField);
}

// The keys docs/tools-json.md lists; "verdict" is "ok", "different" or "error".
JsonObject VerdictJson(const std::string& oldName, const std::string& newName) {
  JsonObject out;
  out.Text("old", oldName).Text("new", newName);
  return out;
}

}  // namespace

int VerifyUpgrade(const std::string& oldName, const std::string& newName, VerifyOutput output) {
  // As cmp answers: 1 for a difference, 2 for trouble (a file that cannot be opened or read, or
  // the verdict that cannot be written), which the caller answers for a ToolError. With --json
  // the trouble is the one object too.
  try {
    const Verdict verdict = Verify(oldName, newName, output != VerifyOutput::kQuiet);
    if (output == VerifyOutput::kText) PrintVerdict(oldName, newName, verdict);
    if (output == VerifyOutput::kJson) {
      JsonObject out = VerdictJson(oldName, newName);
      out.Text("verdict", verdict.difference ? "different" : "ok");
      if (verdict.step != nullptr) {
        out.Number("layout", static_cast<uint64_t>(verdict.step->newLayout));
      } else {
        out.Null("layout");
      }
      if (verdict.difference) {
        out.Null("records").Text("difference", *verdict.difference);
      } else {
        out.Number("records", verdict.records).Null("difference");
      }
      out.Print();
    }
    return verdict.difference ? kExitFailure : kExitOk;
  } catch (const ToolError& error) {
    if (output == VerifyOutput::kJson) {
      VerdictJson(oldName, newName).Text("verdict", "error").Text("error", error.message).Print();
    }
    throw;
  }
}

}  // namespace tools
