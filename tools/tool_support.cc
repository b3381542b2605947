#include "tools/tool_support.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "btrlib/btrlib.h"
#include "platform/file_kind.h"
#include "platform/names.h"
#include "reform/operator_text.h"
#include "reform/status_text.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"
#include "rmcall/status.h"

namespace tools {
namespace {

using namespace rmcall::layout;
using rmcall::ReadLittle;

constexpr int16_t kStatBufferSize = 32767;
// Far longer than any owner name the record manager keeps, and short enough for a data length.
constexpr std::size_t kMaxOwnerNameInput = 255;

FileStat ReadStat(std::string& name, const std::string& given, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> buffer(kStatBufferSize);
  int16_t length = kStatBufferSize;
  std::string key;
  BtrStat(name, buffer, length, key);
  if (BtrStatus != 0)
    throw ToolError{"cannot read the statistics of " + given + " (" + Status(BtrStatus) + ")"};
  buffer.resize(static_cast<std::size_t>(std::max<int16_t>(length, 0)));
  std::optional<FileStat> stat = ParseStat(buffer);
  if (!stat) throw ToolError{"the statistics of " + given + " make no sense"};
  bytes = std::move(buffer);
  return *stat;
}

}  // namespace

std::optional<FileStat> ParseStat(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kDefinitionHeaderSize) return std::nullopt;
  FileStat stat;
  stat.recordLength = ReadLittle<uint16_t>(bytes, kRecordLengthAt);
  stat.pageSize = ReadLittle<uint16_t>(bytes, kPageSizeAt);
  const auto keys = ReadLittle<uint16_t>(bytes, kKeyCountAt);
  stat.records = ReadLittle<uint32_t>(bytes, kStatRecordsAt);
  stat.fileFlags = ReadLittle<uint16_t>(bytes, kFileFlagsAt);
  stat.preallocPages = ReadLittle<uint16_t>(bytes, kPreallocPagesAt);
  std::size_t at = kDefinitionHeaderSize;
  for (uint16_t k = 0; k < keys; ++k) {
    StatKey key;
    bool more = true;
    while (more) {
      if (at + kKeySegmentSize > bytes.size()) return std::nullopt;
      StatSegment segment;
      segment.position = ReadLittle<uint16_t>(bytes, at + kSegmentPositionAt);
      segment.length = ReadLittle<uint16_t>(bytes, at + kSegmentLengthAt);
      segment.flags = ReadLittle<uint16_t>(bytes, at + kSegmentFlagsAt);
      segment.extType = bytes[at + kSegmentTypeAt];
      segment.nullValue = bytes[at + kSegmentNullAt];
      if (key.segments.empty())
        key.distinctValues = ReadLittle<uint32_t>(bytes, at + kStatDistinctAt);
      more = (segment.flags & kKeySegmented) != 0;
      key.segments.push_back(segment);
      at += kKeySegmentSize;
    }
    stat.keys.push_back(std::move(key));
  }
  return stat;
}

LibraryFile::LibraryFile(const std::string& name, int16_t mode, const std::string& ownerName)
    : given_(name) {
  // The record length comes from the statistics, so the file is opened a second time with it:
  // the library passes the length given at open with every read.
  for (int pass = 0; pass < 2; ++pass) {
    name_ = given_;
    std::string owner = ownerName;
    const int16_t recLen = pass == 0 ? int16_t{0} : recordLength();
    // The owner name goes as the data, closed by the zero byte the library adds.
    auto dataLen = static_cast<int16_t>(owner.empty() ? 0 : owner.size() + 1);
    BtrOpen(name_, mode, {}, recLen, dataLen, owner);
    if (BtrStatus != 0) {
      throw ToolError{"cannot open " + given_ + " (" +
                      reform::DescribeFileFailure(BtrStatus, given_) + ")" +
                      WhatIsThere(given_, BtrStatus)};
    }
    open_ = true;
    if (pass == 0) {
      stat_ = ReadStat(name_, given_, statBytes_);
      Close();
    }
  }
}

LibraryFile::~LibraryFile() {
  if (open_) BtrClose(name_);
}

void LibraryFile::Close() {
  if (!open_) return;
  open_ = false;
  BtrClose(name_);
  if (BtrStatus != 0) throw ToolError{"closing " + given_ + " failed (" + Status(BtrStatus) + ")"};
}

std::string ReadOwnerName(const std::string& file) {
  const std::string prompt = "owner name of " + file + ": ";
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    std::fprintf(stderr, "%s", prompt.c_str());
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    if (line.size() == kMaxOwnerNameInput) {
      if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      throw ToolError{"the owner name on standard input is too long"};
    }
    line.push_back(c);
  }
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (ended) throw ToolError{"no owner name on standard input"};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string WhatIsThere(const std::string& name, int16_t status) {
  if (status != rmcall::kStatusNotRegularFile && status != rmcall::kStatusAccessDenied) return {};
  const platform::ResolvedName resolved = platform::ResolveName(name);
  if (resolved.status != platform::NameStatus::kOk) return {};
  const platform::FileKind kind = platform::KindOfFile(resolved.path);
  if (!platform::IsNoFile(kind) && kind != platform::FileKind::kUnreadable) return {};
  return ": it is " + std::string(platform::DescribeFileKind(kind));
}

std::string Status(int16_t status) {
  return reform::DescribeStatus(status);
}

long ParseNumber(std::string_view option, std::string_view text, long min, long max) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError{std::string(option) + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + std::string(text) + "'"};
  }
  return value;
}

std::string Quoted(std::string_view bytes) {
  return reform::Quoted(bytes);
}

}  // namespace tools
