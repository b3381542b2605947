#include "tools/tool_support.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "btrlib/btrlib.h"
#include "reform/status_text.h"

namespace tools {
namespace {

uint16_t U16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 16;
constexpr uint16_t kSegmentedFlag = 0x0010;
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
  if (bytes.size() < kHeaderSize) return std::nullopt;
  FileStat stat;
  stat.recordLength = U16(bytes, 0);
  stat.pageSize = U16(bytes, 2);
  const uint16_t keys = U16(bytes, 4);
  stat.records = U32(bytes, 6);
  stat.fileFlags = U16(bytes, 10);
  stat.preallocPages = U16(bytes, 14);
  std::size_t at = kHeaderSize;
  for (uint16_t k = 0; k < keys; ++k) {
    StatKey key;
    bool more = true;
    while (more) {
      if (at + kEntrySize > bytes.size()) return std::nullopt;
      StatSegment segment;
      segment.position = U16(bytes, at);
      segment.length = U16(bytes, at + 2);
      segment.flags = U16(bytes, at + 4);
      segment.extType = bytes[at + 10];
      segment.nullValue = bytes[at + 11];
      if (key.segments.empty()) key.distinctValues = U32(bytes, at + 6);
      more = (segment.flags & kSegmentedFlag) != 0;
      key.segments.push_back(segment);
      at += kEntrySize;
    }
    stat.keys.push_back(std::move(key));
  }
  return stat;
}

OpenFile::OpenFile(const std::string& name) : given_(name) {
  // The record length comes from the statistics, so the file is opened a second time with it:
  // the library passes the length given at open with every read.
  for (int pass = 0; pass < 2; ++pass) {
    name_ = given_;
    std::string owner;
    const int16_t recLen = pass == 0 ? int16_t{0} : recordLength();
    int16_t dataLen = 0;
    BtrOpen(name_, 0, {}, recLen, dataLen, owner);
    if (BtrStatus != 0) throw ToolError{"cannot open " + given_ + " (" + Status(BtrStatus) + ")"};
    open_ = true;
    if (pass == 0) {
      stat_ = ReadStat(name_, given_);
      Close();
    }
  }
}

OpenFile::~OpenFile() {
  if (open_) BtrClose(name_);
}

void OpenFile::Close() {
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
