// What the tools share: opening a file through the library, reading its statistics, options,
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Exit codes of every tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work failed, or a check found a difference
inline constexpr int kExitUsage = 2;    // the command line was wrong
inline constexpr int kExitTrouble = 2;  // verify: a file that cannot be read, or output written

// Thrown for a failure that ends a tool; main prints it on standard error.
struct ToolError {
  std::string message;
};
// Thrown for a wrong command line.
struct UsageError {
  std::string message;
};

// One key segment and key as a file's statistics report them.
struct StatSegment {
  uint16_t position = 0;  // from 1
  uint16_t length = 0;
  uint16_t flags = 0;
  uint8_t extType = 0;
  uint8_t nullValue = 0;
};
struct StatKey {
  std::vector<StatSegment> segments;
  uint32_t distinctValues = 0;
};
struct FileStat {
  uint16_t recordLength = 0;
  uint16_t pageSize = 0;
  uint16_t fileFlags = 0;
  uint16_t preallocPages = 0;
  uint32_t records = 0;
  std::vector<StatKey> keys;
};

// Parses the statistics the record manager hands back (header, key entries, anything after).
std::optional<FileStat> ParseStat(const std::vector<uint8_t>& bytes);

// A file opened through the library (record manager installed) with its record length, as
// its statistics give it. Closes it on destruction.
class LibraryFile {
 public:
  // Opens `name` as given, in open mode `mode` (0 normal, -4 exclusive, ...); throws ToolError
  // naming the file and the status on failure (BtrStatus keeps it).
  explicit LibraryFile(const std::string& name, int16_t mode = 0, const std::string& owner = "");
  ~LibraryFile();
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  const std::string& given() const { return given_; }
  // The library's variable for the file (normalised in place by every call).
  std::string& name() { return name_; }
  const FileStat& stat() const { return stat_; }
  // The statistics as the record manager answered them (rmcall/definition_layout.h).
  const std::vector<uint8_t>& statBytes() const { return statBytes_; }
  int16_t recordLength() const { return static_cast<int16_t>(stat_.recordLength); }
  // Closes now; throws ToolError when the record manager refuses (pending writes lost).
  void Close();

 private:
  std::string given_;
  std::string name_;
  FileStat stat_;
  std::vector<uint8_t> statBytes_;
  bool open_ = false;
};

// The owner name of `file`: one line read from standard input, not echoed when it is a terminal
// (a prompt then goes to standard error first); the name is never shown. Throws ToolError when
// the input holds no line.
std::string ReadOwnerName(const std::string& file);

// "status 12 (file not found)".
std::string Status(int16_t status);

// ": it is a named pipe (FIFO)" (a directory, a device, ..., a file this user may not read)
// when `status`, answered for the file `name`, is 106 or 46 for what is there; else empty.
std::string WhatIsThere(const std::string& name, int16_t status);

// "--name VALUE" as a number within [min, max]; throws UsageError for anything else.
long ParseNumber(std::string_view option, std::string_view text, long min, long max);

// Bytes as they read in a message: printable ASCII, others as \xNN, in double quotes.
std::string Quoted(std::string_view bytes);

}  // namespace tools
