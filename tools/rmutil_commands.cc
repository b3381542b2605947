/*
 * Carries out rmutil's commands that show, save, load, check, copy and remove record files, and
 * the one that checks a server's setup. Records are read and written through a LibraryFile and the
 * Btr calls, which leave their outcome in the shared BtrStatus, so it has to be read before the
 * next such call replaces it. The recmgr calls that check, copy or remove a file come after an
 * attempt to open it through the library, which tells a busy or owner-protected file apart from a
 * damaged one. Failures are thrown as ToolError. Save and load report on standard error, which
 * keeps standard output free for the saved records.
 */
#include "tools/rmutil_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btrlib/btrlib.h"
#include "platform/names.h"
#include "platform/progress.h"
#include "recmgr/check.h"
#include "recmgr/copy_file.h"
#include "recmgr/server_setup.h"
#include "reform/hist_layouts.h"
#include "reform/status_text.h"
#include "rmcall/status.h"
#include "tools/counted_records.h"
#include "tools/json_output.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

// Open mode for copy and remove: the open fails with kStatusFileInUse while another program has
// the file, and both commands turn that status into a message of their own.
constexpr int16_t kOpenExclusive = -4;

// The first bit always yields a word, so the result is never empty. Flags 0x0043 give "duplicates,
// modifiable, descending". Bits without a name here are left out silently; 0x0100 is among them,
// because TypeName reads it.
std::string FlagNames(uint16_t flags) {
  std::string names;
  auto add = [&names](const char* name) {
    names += names.empty() ? name : std::string(", ") + name;
  };
  add((flags & 0x0001) ? "duplicates" : "unique");
  if (flags & 0x0002) add("modifiable");
  if (flags & 0x0008) add("null key");
  if (flags & 0x0020) add("alternate collating sequence");
  if (flags & 0x0040) add("descending");
  if (flags & 0x0400) add("case-insensitive");
  return names;
}

std::string TypeName(const StatSegment& segment) {
  // extType counts only when bit 0x0100 is set; without it the segment is a plain string whatever
  // extType holds. With the bit set, a type that has no name here is shown by its number, so 8
  // gives "type 8".
  if ((segment.flags & 0x0100) == 0) return "string";
  switch (segment.extType) {
    case 0:
      return "string";
    case 1:
      return "signed integer";
    case 14:
      return "unsigned binary";
    default:
      return "type " + std::to_string(segment.extType);
  }
}

// Up to `size` bytes of standard input; 0 at its end.
std::size_t ReadFromStandardInput(uint8_t* data, std::size_t size) {
  // Repeats only when a signal interrupted the read before any data came. A pipe may deliver fewer
  // bytes than asked for, and that count is returned as it is: only 0 means the end, so a short
  // count must not be taken for it.
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      throw ToolError{std::string("reading standard input failed: ") + std::strerror(errno)};
    }
  }
}

// The library's transaction around a load: aborted unless it ended.
class LoadTransaction {
 public:
  LoadTransaction() {
    // When the begin fails the constructor throws, and the destructor of an object that was never
    // completed does not run, so no abort is sent for a transaction that was never started.
    BtrBeginTran();
    if (BtrStatus != 0) throw ToolError{"cannot begin a transaction (" + Status(BtrStatus) + ")"};
  }
  ~LoadTransaction() {
    // Reached with open_ still set when an exception leaves LoadFile before End; the abort is what
    // makes the "nothing was loaded" messages true.
    if (open_) BtrAbortTran();
  }
  // A copy would carry its own open_ and abort the same transaction a second time.
  LoadTransaction(const LoadTransaction&) = delete;
  LoadTransaction& operator=(const LoadTransaction&) = delete;

  // Commits; answers the status (on failure nothing of it stays).
  int16_t End() {
    // Cleared before the commit is tried, so the destructor sends no abort after it, whether the
    // commit succeeded or not.
    open_ = false;
    BtrEndTran();
    return BtrStatus;
  }

 private:
  bool open_ = true;
};

// The closing line of save and load: with the elapsed time on a terminal.
void Summary(platform::ProgressMeter& progress, const std::string& text) {
  if (progress.ShowsClosingLine()) {
    progress.Finish(text);
  } else {
    std::fprintf(stderr, "rmutil: %s\n", text.c_str());
  }
}

// The POSIX path of a file name as the record manager resolves it, or the name itself.
std::string PathOf(const std::string& file) {
  const platform::ResolvedName resolved = platform::ResolveName(file);
  return resolved.status == platform::NameStatus::kOk ? resolved.path : file;
}

// The message of a failed open of a local file, with the reason the check gives where it can
// tell one quickly: a damaged header. (A file that opens as far as its records is not read
// here.) A server file's message already says what its server answered.
std::string WhyNotOpen(const std::string& file, const ToolError& error) {
  // Call this straight from the handler of the failed open: the tests below read BtrStatus, which
  // must still hold the status of that open and not of a later library call.
  const platform::ResolvedName resolved = platform::ResolveName(file);
  // The error's own message is kept where reading the file could add nothing: the name does not
  // resolve or exist, the status already names the cause, the file is on a server, or WhatIsThere
  // has something to say about it.
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists ||
      BtrStatus == rmcall::kStatusOwnerWrong || BtrStatus == rmcall::kStatusFileInUse ||
      recmgr::IsServerFile(resolved.path) || !WhatIsThere(file, BtrStatus).empty()) {
    return error.message;
  }
  // When the check finds nothing wrong the original message stands alone; otherwise its detail
  // follows after a colon.
  const recmgr::CheckReport report = recmgr::CheckFile(resolved.path);
  return report.ok ? error.message : error.message + ": " + report.detail;
}

// Whether the file's records carry checksums, from its format version.
std::string ChecksumsLine(const std::string& file) {
  switch (recmgr::FileFormatVersion(PathOf(file))) {
    case 1:
      return "none (format 1, made before record checksums; a copy made with save and load "
             "into a new file has them)";
    case 2:
      return "every record (format 2)";
    default:
      return "unknown";
  }
}

}  // namespace

namespace {

void PrintStatText(const std::string& file, const FileStat& s) {
  std::printf("%s\n", file.c_str());
  std::printf("  store          %s\n", recmgr::FileStoreText(PathOf(file)).c_str());
  std::printf("  record length  %u\n", s.recordLength);
  // LayoutOfRecordLength answers 0 for a length that is no history layout; the line is then left
  // out, where StatJson writes a null.
  if (const int layout = reform::LayoutOfRecordLength(s.recordLength); layout != 0) {
    std::printf("  layout         %d (history records of %u bytes)\n", layout, s.recordLength);
  }
  std::printf("  page size      %u\n", s.pageSize);
  std::printf("  file flags     0x%04X\n", s.fileFlags);
  std::printf("  records        %u\n", s.records);
  std::printf("  checksums      %s\n", ChecksumsLine(file).c_str());
  std::printf("  keys           %zu\n", s.keys.size());
  for (std::size_t k = 0; k < s.keys.size(); ++k) {
    const StatKey& key = s.keys[k];
    // The attributes of a key are taken from its first segment, so every key must have at least
    // one segment: front() on an empty list is undefined.
    std::printf("  key %zu: %s; %u distinct values\n", k,
                FlagNames(key.segments.front().flags).c_str(), key.distinctValues);
    for (const StatSegment& segment : key.segments) {
      std::printf("    position %u, length %u, %s", segment.position, segment.length,
                  TypeName(segment).c_str());
      // The null value is shown per segment, and only where that segment's own null key bit gives
      // it a meaning.
      if (segment.flags & 0x0008) std::printf(", null value 0x%02X", segment.nullValue);
      std::printf("\n");
    }
  }
}

// The same facts as the text, under the keys docs/tools-json.md lists.
JsonObject StatJson(const std::string& file, const FileStat& s) {
  const std::string path = PathOf(file);
  JsonObject out;
  out.Text("file", file).Text("store", recmgr::FileStoreText(path));
  out.Flag("server_file", recmgr::IsServerFile(path));
  out.Number("record_length", s.recordLength);
  if (const int layout = reform::LayoutOfRecordLength(s.recordLength); layout != 0) {
    out.Number("layout", static_cast<uint64_t>(layout));
  } else {
    out.Null("layout");
  }
  out.Number("page_size", s.pageSize).Number("file_flags", s.fileFlags);
  out.Number("records", s.records);
  // Version 0 means the format could not be told, and both entries become null instead of a guess.
  // Version 1 gives record_checksums false, version 2 gives true.
  if (const int format = recmgr::FileFormatVersion(path); format != 0) {
    out.Number("format", static_cast<uint64_t>(format)).Flag("record_checksums", format >= 2);
  } else {
    out.Null("format").Null("record_checksums");
  }
  std::vector<JsonObject> keys;
  for (const StatKey& key : s.keys) {
    std::vector<JsonObject> segments;
    for (const StatSegment& segment : key.segments) {
      JsonObject one;
      one.Number("position", segment.position).Number("length", segment.length);
      one.Number("flags", segment.flags).Text("type", TypeName(segment));
      if (segment.flags & 0x0008) {
        one.Number("null_value", segment.nullValue);
      } else {
        one.Null("null_value");
      }
      segments.push_back(one);
    }
    JsonObject entry;
    // Bit 0x0001 allows duplicates, so "unique" is its inverse, in step with the first word
    // FlagNames gives.
    entry.Flag("unique", (key.segments.front().flags & 0x0001) == 0);
    entry.Text("attributes", FlagNames(key.segments.front().flags));
    entry.Number("distinct_values", key.distinctValues).Objects("segments", segments);
    keys.push_back(entry);
  }
  out.Objects("keys", keys);
  return out;
}

// With --json a failure is also the one object printed: the file and the error.
template <typename Command>
int WithJsonError(bool json, const std::string& file, Command command) {
  // The error is thrown on after printing, so the caller still sees the failure. For the output to
  // stay one object, a command must not throw a ToolError once it has printed its own JSON;
  // StatFile and CheckOpened print as their last step.
  try {
    return command();
  } catch (const ToolError& error) {
    if (json) JsonObject().Text("file", file).Text("error", error.message).Print();
    throw;
  }
}

}  // namespace

int StatFile(const std::string& file, bool json) {
  return WithJsonError(json, file, [&] {
    LibraryFile in(file);
    if (json) {
      StatJson(file, in.stat()).Print();
    } else {
      PrintStatText(file, in.stat());
    }
    return kExitOk;
  });
}

// Steps through the records in their physical order, which needs no key, and writes each one
// before the next is read. Nothing is held back, so when a read fails the records before it have
// already gone to standard output; the message says how many.
int SaveFile(const std::string& file, RecordFormat format, bool endMark) {
  LibraryFile in(file);
  std::vector<uint8_t> record(in.stat().recordLength);
  platform::ProgressMeter progress("rmutil", in.stat().records, platform::TerminalStandardError());
  uint64_t saved = 0;
  std::string counted;
  for (bool first = true;; first = false) {
    // A fresh blank buffer for each call, as long as the longest key, so that nothing a call
    // leaves in it reaches the next one.
    std::string key(255, ' ');
    if (first) {
      BtrStepFirst(in.name(), record, key, "");
    } else {
      BtrStepNext(in.name(), record, key, "");
    }
    // The end of the file is the normal way out and must be tested before the general failure
    // below; an empty file leaves here on its first step with saved at 0.
    if (BtrStatus == rmcall::kStatusEndOfFile) break;
    if (BtrStatus != 0) {
      throw ToolError{"reading " + file + " failed after " + std::to_string(saved) + " records (" +
                      Status(BtrStatus) + ")"};
    }
    // Points at the raw record, or below at the counted form built from it. Both buffers are
    // declared outside the loop and reused, so the view is valid only until the next round.
    std::span<const uint8_t> out(record);
    if (format == RecordFormat::kCounted) {
      counted.clear();
      AppendCountedRecord(counted, record);
      out = {reinterpret_cast<const uint8_t*>(counted.data()), counted.size()};
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
      throw ToolError{"writing standard output failed after " + std::to_string(saved) + " records"};
    }
    progress.Update(++saved);
  }
  // Written only after the last record has been read and written, so an export that broke off on
  // the way lacks the mark.
  if (endMark && std::fputc(kCountedEndMark, stdout) == EOF) {
    throw ToolError{"writing standard output failed"};
  }
  // Output is buffered, so a full disk may show only now. The flush comes before the summary so
  // that success is not reported for bytes that never arrived.
  if (std::fflush(stdout) != 0) throw ToolError{"writing standard output failed"};
  Summary(progress, "saved " + std::to_string(saved) + " records of " +
                        std::to_string(in.stat().recordLength) + " bytes from " + file +
                        (format == RecordFormat::kCounted ? " in the counted format" : ""));
  return kExitOk;
}

int LoadFile(const std::string& file, RecordFormat format) {
  LibraryFile out(file);
  const int16_t recLen = out.recordLength();
  const auto recordSize = static_cast<std::size_t>(recLen);
  const bool counted = format == RecordFormat::kCounted;
  const std::string nothingLoaded = "; nothing was loaded, " + file + " is as it was";
  // Raw input of another record length would be cut into records wrongly: refused before
  // anything is inserted when its size is known (a file), else when it turns out to end inside
  // a record. A counted export says each record's length, checked as it is read.
  struct stat input {};
  uint64_t total = 0;  // records in the input, when its size is known
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)) {
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    // lseek answers -1 where it cannot tell the position, which counts as 0 here. Only the bytes
    // still ahead matter: for 100-byte records, 1050 remaining bytes leave 50 over, and a raw load
    // is refused before the transaction begins.
    const auto size = static_cast<uint64_t>(input.st_size - std::max<off_t>(at, 0));
    if (!counted && size % recordSize != 0) {
      throw ToolError{"the input is " + std::to_string(size) + " bytes, not a whole number of " +
                      file + "'s " + std::to_string(recLen) +
                      "-byte records (a save of a file of another layout?); nothing was loaded"};
    }
    // Serves only as the total for the progress display. In the counted format the division also
    // drops a single end mark: three records and the mark still give 3. Input from a pipe leaves
    // the total at 0.
    total = size / (counted ? CountedRecordSize(recordSize) : recordSize);
  }
  BufferedInput in(
      [](uint8_t* data, std::size_t size) { return ReadFromStandardInput(data, size); });
  // Reads through the same buffered input that the raw branch uses directly. One load uses one of
  // the two ways throughout, so they never compete for bytes.
  CountedReader reader(in, recordSize);
  // One transaction: a load that fails leaves the file as it was.
  LoadTransaction transaction;
  std::vector<uint8_t> record(recordSize);
  platform::ProgressMeter progress("rmutil", total, platform::TerminalStandardError());
  uint64_t loaded = 0;
  for (;;) {
    if (counted) {
      // The reader's error is turned into a ToolError, the type the commands report failures with;
      // leaving the loop this way also aborts the transaction.
      try {
        if (!reader.Next(record)) break;
      } catch (const CountedFormatError& error) {
        throw ToolError{error.Message() + nothingLoaded};
      }
    } else {
      const std::size_t got = in.Read(record);
      // No bytes at all is a clean end between two records. Anything from 1 to one less than the
      // record size means the input was cut, which for a pipe can only be noticed here, after
      // earlier records were inserted; the abort takes those back.
      if (got == 0) break;
      if (got < record.size()) {
        throw ToolError{"the input ends inside a record (" + std::to_string(got) + " of " +
                        std::to_string(recLen) + " bytes) after " + std::to_string(loaded) +
                        " records" + nothingLoaded};
      }
    }
    std::string key(255, ' ');
    // Set again for each insert, as is the key, so that every call starts from the full record
    // length.
    int16_t dataLen = recLen;
    BtrInsert(out.name(), 0, record, key, dataLen);
    if (BtrStatus != 0) {
      // loaded counts the records already accepted, so after 41 of them the refused one is named
      // as record 42.
      throw ToolError{"record " + std::to_string(loaded + 1) + " was refused (" +
                      Status(BtrStatus) + ")" + nothingLoaded};
    }
    progress.Update(++loaded);
  }
  progress.Busy("committing " + std::to_string(loaded) + " records to " + file);
  // The commit has to come before the file is closed and before the summary: until it succeeds the
  // inserted records are not permanent, and a failure here still ends with nothing loaded.
  if (const int16_t status = transaction.End(); status != 0) {
    throw ToolError{"committing the load failed (" + Status(status) + ")" + nothingLoaded};
  }
  out.Close();
  // The total adds this load to the count taken with the statistics at the open: 200 records
  // before and 50 loaded give 250.
  Summary(progress, "loaded " + std::to_string(loaded) + " records into " + file +
                        ", which now holds " + std::to_string(out.stat().records + loaded));
  return kExitOk;
}

namespace {

// Checks in two steps: an open through the library, which catches wrong names and refused access
// with a useful message, then a full read by CheckFile on the resolved path. An inconsistent file
// is a result and not an exception, so it is printed and answered with kExitFailure.
int CheckOpened(const std::string& file, bool json) {
  const platform::ResolvedName resolved = platform::ResolveName(file);
  const std::string path = resolved.status == platform::NameStatus::kOk ? resolved.path : file;
  uint64_t records = 0;
  try {
    LibraryFile in(file);  // it opens through the library
    records = in.stat().records;
    // Closed before the check starts; the open was needed only to prove the file usable and to get
    // the record count for the progress display.
    in.Close();
  } catch (const ToolError& error) {
    throw ToolError{WhyNotOpen(file, error)};
  }
  platform::ProgressMeter progress("check", records, platform::TerminalStandardError(),
                                   "the file as a whole");  // read before its first record
  const recmgr::CheckReport report =
      recmgr::CheckFile(path, [&progress](uint64_t done) { progress.Update(done); });
  // Takes the progress display away before the result is printed, so the two do not mix on a
  // terminal.
  progress.Clear();
  const int code = report.ok ? kExitOk : kExitFailure;
  if (json) {
    JsonObject out;
    out.Text("file", file).Flag("consistent", report.ok).Number("records", report.records);
    out.Flag("record_checksums", report.checksums).Text("detail", report.detail);
    out.Number("bad_records", report.badRecords).Texts("problems", report.problems);
    out.Print();
    return code;
  }
  if (!report.ok) {
    std::printf("%s: NOT CONSISTENT: %s\n", file.c_str(), report.detail.c_str());
    for (const std::string& problem : report.problems) std::printf("  %s\n", problem.c_str());
    // The report may list fewer problems than it counts: 25 bad records with 20 listed print "and
    // 5 more". The test also keeps the unsigned subtraction from wrapping when the list is the
    // longer one.
    if (report.badRecords > report.problems.size()) {
      std::printf("  and %llu more bad records\n",
                  static_cast<unsigned long long>(report.badRecords - report.problems.size()));
    }
    return code;
  }
  std::printf("%s: consistent, %s\n", file.c_str(), report.detail.c_str());
  return code;
}

}  // namespace

int CheckOneFile(const std::string& file, bool json) {
  return WithJsonError(json, file, [&] { return CheckOpened(file, json); });
}

// Holds the source, lets CopyFile make and compare the copy, then opens and closes the copy
// through the library as a last proof. A copy that fails this proof is removed again, so that no
// unusable file stays under the destination's name.
int CopyOneFile(const std::string& source, const std::string& destination,
                const CopyTarget& target) {
  const std::string nothing = "; nothing was copied";
  const std::string owner = target.askOwner ? ReadOwnerName(source) : std::string();
  uint64_t records = 0;
  // An optional lets the file be opened inside the try block and still stay open after it, until
  // the copy is done.
  std::optional<LibraryFile> in;
  try {
    // Held exclusively for the whole copy: no one writes the source meanwhile.
    in.emplace(source, kOpenExclusive, owner);
  } catch (const ToolError& error) {
    // These two statuses get advice the user can act on; other failures go to WhyNotOpen, which
    // may look into the file for a reason.
    if (BtrStatus == rmcall::kStatusFileInUse) {
      throw ToolError{source + " is in use: another program has it open (" + Status(BtrStatus) +
                      "); let it finish first" + nothing};
    }
    if (BtrStatus == rmcall::kStatusOwnerWrong) {
      throw ToolError{source + " needs its owner name (" + Status(BtrStatus) + "): give it with " +
                      "--owner, on standard input" + nothing};
    }
    throw ToolError{WhyNotOpen(source, error) + nothing};
  }
  records = in->stat().records;

  recmgr::CopyOptions options;
  options.server = target.server;
  options.local = target.local;
  options.replace = target.replace;
  std::optional<platform::ProgressMeter> meter;
  recmgr::CopyStage shown = recmgr::CopyStage::kCopying;
  const auto start = std::chrono::steady_clock::now();
  // Holds references to locals of this function, which all outlive the CopyFile call that uses it.
  // The first report creates the meter and a change of stage replaces it, so comparing starts
  // again from 0 with its own label.
  options.progress = [&](recmgr::CopyStage stage, uint64_t done) {
    if (!meter || stage != shown) {
      static constexpr const char* kStageNames[] = {"copy", "copy: comparing and checking"};
      // No closing line from either stage: the command prints its own result with the total time
      // at the end.
      platform::ProgressTarget where = platform::TerminalStandardError();
      where.closing = false;
      meter.reset();
      meter.emplace(kStageNames[static_cast<int>(stage)], records, where);
      shown = stage;
    }
    meter->Update(done);
  };
  const recmgr::CopyReport report = recmgr::CopyFile(source, destination, options);
  meter.reset();
  // Closed whether or not the copy succeeded, before the report is looked at.
  in->Close();
  if (!report.ok)
    throw ToolError{"copying " + source + " to " + destination + " failed: " + report.detail +
                    nothing};
  // The copy opens through the record manager like any file (its records were compared and
  // counted beneath it already).
  std::string name = destination;
  std::string ownerName = owner;
  // Length of the owner name with one byte more for its end: a name of 5 characters gives 6, and
  // no name gives 0.
  auto dataLen = static_cast<int16_t>(owner.empty() ? 0 : owner.size() + 1);
  BtrOpen(name, 0, {}, 0, dataLen, ownerName);
  // Kept aside because BtrClose overwrites BtrStatus. The copy passes only if both the open and
  // the close answer 0, and the message below names whichever of them failed.
  const int16_t opened = BtrStatus;
  if (opened == 0) BtrClose(name);
  if (opened == 0 && BtrStatus == 0) {
    const std::string elapsed =
        platform::ProgressMeter::FormatDuration(std::chrono::steady_clock::now() - start);
    std::printf("copied %s records from %s to %s (%s), compared and checked, in %s\n",
                platform::ProgressMeter::FormatCount(report.records).c_str(), source.c_str(),
                destination.c_str(), report.store.c_str(), elapsed.c_str());
    return kExitOk;
  }
  const std::string why = "it does not open (" + Status(opened != 0 ? opened : BtrStatus) + ")";
  std::string removal;
  if (!recmgr::RemoveFile(PathOf(destination), removal).ok()) {
    throw ToolError{"the copy " + destination + " was made but " + why +
                    "; removing it failed: " + removal};
  }
  throw ToolError{"the copy " + destination + " was made but " + why + "; it was removed"};
}

// Proves that nobody uses the file by opening it exclusively, closes it and then removes it by its
// resolved path. Every failure before the removal leaves the file untouched.
int RemoveOneFile(const std::string& file, bool askOwner) {
  const std::string nothing = "; nothing was removed";
  const platform::ResolvedName resolved = platform::ResolveName(file);
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists) {
    throw ToolError{file + ": no such file" + nothing};
  }
  const std::string owner = askOwner ? ReadOwnerName(file) : std::string();
  const std::string where = recmgr::FileStoreText(resolved.path);  // said before it goes
  try {
    // Granted only while no program has the file open, here or on another machine.
    LibraryFile held(file, kOpenExclusive, owner);
    // Let go first, so that this program's own hold is not in the way of the removal.
    held.Close();
  } catch (const ToolError& error) {
    if (BtrStatus == rmcall::kStatusFileInUse) {
      throw ToolError{file + " is in use: another program has it open (" + Status(BtrStatus) +
                      "); let it finish first" + nothing};
    }
    if (BtrStatus == rmcall::kStatusOwnerWrong) {
      throw ToolError{file + " needs its owner name (" + Status(BtrStatus) + "): give it with " +
                      "--owner, on standard input" + nothing};
    }
    // A link whose tables are gone names nothing to guard: the link itself may go.
    if (BtrStatus != rmcall::kStatusFileNotFound || !recmgr::IsServerFile(resolved.path)) {
      throw ToolError{WhyNotOpen(file, error) + nothing};
    }
  }
  std::string why;
  if (const recmgr::Status status = recmgr::RemoveFile(resolved.path, why); !status.ok()) {
    throw ToolError{file + ": " + why + " (" + Status(status.code()) + ")" + nothing};
  }
  std::printf("removed %s (%s)\n", file.c_str(), where.c_str());
  return kExitOk;
}

int CheckServerSetup(const std::optional<std::string>& server) {
  recmgr::SetupReport report;
  std::string why;
  // False means that no report could be made at all, and the reason is thrown. Problems found by
  // the check come back inside the report instead and lead to kExitFailure.
  if (!recmgr::CheckServerSetupOf(server, report, why)) throw ToolError{why};
  std::printf("server %s\n", report.server.c_str());
  for (const recmgr::SetupFinding& finding : report.findings) {
    // The labels are padded to seven characters so that the texts line up.
    const char* label = finding.kind == recmgr::SetupFinding::Kind::kOk        ? "ok     "
                        : finding.kind == recmgr::SetupFinding::Kind::kProblem ? "PROBLEM"
                                                                               : "note   ";
    std::printf("  %s %s\n", label, finding.text.c_str());
  }
  const std::size_t problems = report.problems();
  if (problems == 0) {
    std::printf("no problem: each file is reachable only by the members of its owner\n");
    return kExitOk;
  }
  std::printf("%zu problem%s: %s\n", problems, problems == 1 ? "" : "s",
              report.reached ? "a login may reach files that are not its own"
                             : "the server's setup could not be checked");
  return kExitFailure;
}

}  // namespace tools
