// rmutil describe and rmutil create: a file's definition written as a description, and a new,
// empty file made from one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/names.h"
#include "recmgr/check.h"
#include "recmgr/copy_file.h"
#include "reform/hist_layouts.h"
#include "rmcall/btrv.h"
#include "rmcall/status.h"
#include "tools/file_description.h"
#include "tools/rmutil_commands.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Far more than any description needs (a definition's call takes at most 32767 bytes).
constexpr std::size_t kMaxDescriptionSize = std::size_t{1} << 20;
// Passed as the key number of the create call so that it does not replace an existing file. It
// covers the moment between the test for existence in CreateDescribedFile and the create itself,
// when another program could make the file.
constexpr int16_t kCreateKeepExisting = -1;

// Lets a unique_ptr close the file on every way out of ReadWhole. Standard input is never put into
// that pointer, so it stays open.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole of `name` ("-": standard input), at most `limit` bytes; false with `why`.
bool ReadWhole(const std::string& name, std::size_t limit, std::vector<uint8_t>& bytes,
               std::string& why) {
  std::unique_ptr<std::FILE, FileCloser> opened;
  std::FILE* file = stdin;
  if (name != "-") {
    opened.reset(std::fopen(name.c_str(), "rb"));
    if (!opened) {
      why = std::strerror(errno);
      return false;
    }
    file = opened.get();
  }
  bytes.clear();
  uint8_t piece[65536];
  // The limit is tested after each piece of 65536 bytes, so memory use stays bounded even for
  // endless input. A text of exactly the limit passes, since only a larger size is refused.
  for (;;) {
    const std::size_t got = std::fread(piece, 1, sizeof piece, file);
    bytes.insert(bytes.end(), piece, piece + got);
    if (bytes.size() > limit) {
      why = "longer than " + std::to_string(limit) + " bytes";
      return false;
    }
    // A short piece means the end or an error; fread does not say which, so ferror decides below.
    if (got < sizeof piece) break;
  }
  if (std::ferror(file)) {
    // errno may be 0 here, which would give a message of success; EIO stands in for it.
    why = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

// Which keys of the file were added as supplemental keys: the statistics do not say.
std::vector<bool> SupplementalKeys(const std::string& path, const std::string& file) {
  // Works on the resolved path and not through an open file; DescriptionText matches the answer
  // with the statistics by key position.
  std::vector<bool> supplemental;
  std::string why;
  if (!recmgr::SupplementalKeys(path, supplemental, why)) {
    throw ToolError{"cannot read the keys of " + file + ": " + why};
  }
  return supplemental;
}

// One call to the record manager on a position block of our own.
class RawCall {
 public:
  // The position block carries the open file from one call to the next, so open, add and close
  // must go through the same RawCall object, and one object serves one file at a time.
  RawCall() : pos_(rmcall::kPosBlockSize, ' ') {}
  int16_t operator()(int16_t op, std::vector<uint8_t>& data, std::string key, int16_t keyNum) {
    int16_t status = 0;
    // The length travels as a signed 16-bit number, so data may hold at most 32767 bytes;
    // CreateDescribedFile tests the definition before it gets here.
    auto length = static_cast<int16_t>(data.size());
    BTRV(op, status, rmcall::PosBlockView(pos_.data(), rmcall::kPosBlockSize), data, length,
         rmcall::KeyOf(key), keyNum);
    return status;
  }

 private:
  std::vector<uint8_t> pos_;
};

// The file's supplemental keys added one by one: empty when done, else what was refused.
std::string AddSupplementalKeys(const std::string& file, const FileDescription& d) {
  // Without supplemental keys the file is not opened at all, and the empty result counts as
  // success.
  if (std::none_of(d.keys.begin(), d.keys.end(),
                   [](const KeyDescription& key) { return key.supplemental; })) {
    return {};
  }
  RawCall call;
  std::vector<uint8_t> none;
  if (const int16_t opened = call(rmcall::kOpOpen, none, file, 0); opened != 0) {
    return "opening " + file + " to add its supplemental keys failed (" + Status(opened) + ")";
  }
  std::string what;
  // Keys are added in the order of the description and the loop stops at the first refusal, whose
  // text then ends the condition.
  for (std::size_t k = 0; k < d.keys.size() && what.empty(); ++k) {
    if (!d.keys[k].supplemental) continue;
    std::vector<uint8_t> entries = KeyEntries(d.keys[k]);
    if (const int16_t status = call(rmcall::kOpAddIndex, entries, file, 0); status != 0) {
      what = "adding supplemental key " + std::to_string(k) + " to " + file + " failed (" +
             Status(status) + ")";
    }
  }
  // Closes even after a refused key, because the caller removes the file next. A failed close is
  // reported only if nothing failed before it, so the first cause is the one shown.
  if (const int16_t closed = call(rmcall::kOpClose, none, file, 0); closed != 0 && what.empty()) {
    what = "closing " + file + " failed (" + Status(closed) + ")";
  }
  return what;
}

}  // namespace

// Joins two sources: the statistics give the keys and segments, and a separate read of the closed
// file tells which keys are supplemental.
std::string DescriptionText(const std::string& file, const std::string& owner) {
  // Opened as any reader opens it: the file's owner name guards its definition too.
  LibraryFile in(file, 0, owner);
  std::optional<FileDescription> d = DescriptionOfDefinition(in.statBytes());
  if (!d) throw ToolError{"the statistics of " + file + " make no sense"};
  in.Close();
  const platform::ResolvedName resolved = platform::ResolveName(file);
  const std::vector<bool> supplemental = SupplementalKeys(resolved.path, file);
  // The two reads happen at different moments, with the file closed in between. Differing key
  // counts prove a change, and the loop below would then index past the shorter list.
  if (supplemental.size() != d->keys.size()) {
    throw ToolError{file + " changed while it was described; describe it again"};
  }
  for (std::size_t k = 0; k < supplemental.size(); ++k) d->keys[k].supplemental = supplemental[k];

  std::string heading = "The definition of " + file + ", written by rmutil describe.\n";
  if (const int layout = reform::LayoutOfRecordLength(d->recordLength); layout != 0) {
    heading += "A history file of layout " + std::to_string(layout) + ".\n";
  }
  heading += "rmutil create NEWFILE THIS-DESCRIPTION makes a new, empty file with it.";
  return WriteDescription(*d, heading);
}

int DescribeFile(const std::string& file, bool askOwner) {
  // The whole text is built before anything is written, so a failed description leaves standard
  // output empty.
  const std::string text = DescriptionText(file, askOwner ? ReadOwnerName(file) : std::string());
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw ToolError{"writing standard output failed"};
  }
  return kExitOk;
}

// Makes the file in two steps, the create call and then the supplemental keys one by one. Tests
// that need no file come first, so that a refusal there has nothing to undo.
void CreateDescribedFile(const std::string& file, const FileDescription& d,
                         const std::string& shown) {
  const std::string nothing = "; nothing was created";
  std::vector<uint8_t> definition = CreationDefinition(d);
  if (definition.size() > 32767) {
    throw ToolError{shown + ": the definition takes " + std::to_string(definition.size()) +
                    " bytes, more than the 32767 a create can carry (too many segments)" + nothing};
  }
  const platform::ResolvedName resolved = platform::ResolveName(file);
  if (resolved.status == platform::NameStatus::kOk && resolved.exists) {
    throw ToolError{file + " already exists" + nothing};
  }
  RawCall create;
  if (const int16_t status = create(rmcall::kOpCreate, definition, file, kCreateKeepExisting);
      status != 0) {
    throw ToolError{"the record manager refused to create " + file + " from " + shown + " (" +
                    Status(status) + ")" + nothing};
  }
  // A file without all of its keys is not the one described: it goes again.
  if (const std::string what = AddSupplementalKeys(file, d); !what.empty()) {
    // Resolved again because the earlier result dates from before the file existed.
    const platform::ResolvedName made = platform::ResolveName(file);
    std::string removal;
    const bool removed = recmgr::RemoveFile(made.path, removal) == recmgr::kStatusOk;
    // "Nothing was created" is said only if the removal worked; otherwise the message tells that
    // the half-made file is still there and why.
    throw ToolError{what +
                    (removed ? nothing : "; removing the half-made file failed: " + removal)};
  }
}

int CreateFromDescription(const std::string& file, const std::string& descriptionFile) {
  const std::string shown = descriptionFile == "-" ? "standard input" : descriptionFile;
  std::vector<uint8_t> text;
  std::string why;
  if (!ReadWhole(descriptionFile, kMaxDescriptionSize, text, why)) {
    throw ToolError{"cannot read the description " + shown + ": " + why + "; nothing was created"};
  }
  // A collating sequence named by a relative name lies beside the description.
  const fs::path base =
      descriptionFile == "-" ? fs::path() : fs::path(descriptionFile).parent_path();
  const ReadNamedFile readFile = [&base](const std::string& name, std::vector<uint8_t>& bytes,
                                         std::string& whyNot) {
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : base / name;
    return ReadWhole(path.string(), kMaxDescriptionSize, bytes, whyNot);
  };
  FileDescription d;
  DescriptionError error;
  // Parsing, with the files it reads through readFile, is complete before CreateDescribedFile is
  // called, so an error in the description creates nothing.
  if (!ParseDescription({reinterpret_cast<const char*>(text.data()), text.size()}, readFile, d,
                        error)) {
    throw ToolError{shown + ": " + error.Message() + "; nothing was created"};
  }
  CreateDescribedFile(file, d, shown);
  std::size_t supplemental = 0;
  for (const KeyDescription& key : d.keys) supplemental += key.supplemental ? 1 : 0;
  const std::string more =
      supplemental == 0 ? "" : " (" + std::to_string(supplemental) + " supplemental)";
  std::printf("created %s from %s: records of %u bytes, %zu keys%s\n", file.c_str(), shown.c_str(),
              d.recordLength, d.keys.size(), more.c_str());
  return kExitOk;
}

}  // namespace tools
