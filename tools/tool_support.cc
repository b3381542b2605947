#include "tools/tool_support.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "btrlib/btrlib.h"
#include "reform/status_text.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"

namespace tools {
namespace {

using namespace rmcall::layout;
using rmcall::ReadLittle;

constexpr int16_t kStatBufferSize = 32767;

FileStat ReadStat(std::string& name, const std::string& given) {
  std::vector<uint8_t> buffer(kStatBufferSize);
  int16_t length = kStatBufferSize;
  std::string key;
  BtrStat(name, buffer, length, key);
  if (BtrStatus != 0)
    throw ToolError{"cannot read the statistics of " + given + " (" + Status(BtrStatus) + ")"};
  buffer.resize(static_cast<std::size_t>(std::max<int16_t>(length, 0)));
  std::optional<FileStat> stat = ParseStat(buffer);
  if (!stat) throw ToolError{"the statistics of " + given + " make no sense"};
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

LibraryFile::LibraryFile(const std::string& name, int16_t mode) : given_(name) {
  // The record length comes from the statistics, so the file is opened a second time with it:
  // the library passes the length given at open with every read.
  for (int pass = 0; pass < 2; ++pass) {
    name_ = given_;
    std::string owner;
    const int16_t recLen = pass == 0 ? int16_t{0} : recordLength();
    int16_t dataLen = 0;
    BtrOpen(name_, mode, {}, recLen, dataLen, owner);
    if (BtrStatus != 0) throw ToolError{"cannot open " + given_ + " (" + Status(BtrStatus) + ")"};
    open_ = true;
    if (pass == 0) {
      stat_ = ReadStat(name_, given_);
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
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out.append(hex);
    }
  }
  return out + "\"";
}

}  // namespace tools
