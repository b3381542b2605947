// The file definition builder: a 16-byte header, 16-byte key segment entries and 265-byte
// alternate collating sequences, assembled byte by byte in SpecBuffer.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"

using btrlib::detail::Own;
using btrlib::detail::Private;

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kKeySegmentSize = 16;
constexpr std::size_t kAltSeqSize = 265;

// Header offsets.
constexpr std::size_t kRecLenAt = 0;
constexpr std::size_t kPageSizeAt = 2;
constexpr std::size_t kNumKeysAt = 4;
constexpr std::size_t kFileFlagsAt = 10;
constexpr std::size_t kPreallocAt = 14;

// Key segment offsets.
constexpr std::size_t kKeyPosAt = 0;
constexpr std::size_t kKeyLenAt = 2;
constexpr std::size_t kKeyFlagsAt = 4;
constexpr std::size_t kExtTypeAt = 10;
constexpr std::size_t kNullValueAt = 11;

// Stores the two's-complement pattern of `value`, low byte first.
void PutWord(std::string& piece, std::size_t at, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  piece[at] = static_cast<char>(bits & 0xFF);
  piece[at + 1] = static_cast<char>(bits >> 8);
}

// A value that must fit one byte; outside 0 to 255 the run-time environment stops the call.
char ByteOf(int16_t value) {
  if (value < 0 || value > 255) throw btrlib::RuntimeEnvironmentError("Illegal function call");
  return static_cast<char>(value);
}

std::string NewHeader(int16_t recLen, int16_t pageSize, int16_t numKeys, int16_t fileFlags,
                      int16_t preallocPages) {
  std::string header(kHeaderSize, '\0');
  PutWord(header, kRecLenAt, recLen);
  PutWord(header, kPageSizeAt, pageSize);
  PutWord(header, kNumKeysAt, numKeys);
  PutWord(header, kFileFlagsAt, fileFlags);
  PutWord(header, kPreallocAt, preallocPages);
  return header;
}

std::string NewKeySegment(int16_t keyPos, int16_t keyLen, int16_t keyFlags) {
  std::string entry(kKeySegmentSize, '\0');
  PutWord(entry, kKeyPosAt, keyPos);
  PutWord(entry, kKeyLenAt, keyLen);
  PutWord(entry, kKeyFlagsAt, keyFlags);
  return entry;
}

// The area the collating sequence is read into before it is appended.
struct AltSeqWork {
  std::array<uint8_t, kAltSeqSize> AltSeqBuffer{};
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The message the run-time environment gives for a failed open.
std::string OpenErrorText(int error) {
  if (error == ENOENT) return "File not found";
  return std::strerror(error);
}

}  // namespace

void BtrFileSpec(const int16_t& recLen, const int16_t& pageSize, const int16_t& numKeys,
                 const int16_t& fileFlags, const int16_t& preallocPages, const int16_t& keyPos,
                 const int16_t& keyLen, const int16_t& keyFlags, const int16_t& typeAndNull) {
  Private().SpecBuffer = NewHeader(recLen, pageSize, numKeys, fileFlags, preallocPages);
  BtrAddKeySeg(keyPos, keyLen, keyFlags, typeAndNull);
}

void BtrFileSpecEx(const int16_t& recLen, const int16_t& pageSize, const int16_t& numKeys,
                   const int16_t& fileFlags, const int16_t& preallocPages, const int16_t& keyPos,
                   const int16_t& keyLen, const int16_t& keyFlags, const int16_t& extType,
                   const int16_t& nullValue) {
  // The header is in place before the key segment is checked: a bad byte value leaves the
  // definition holding the new header alone.
  Private().SpecBuffer = NewHeader(recLen, pageSize, numKeys, fileFlags, preallocPages);
  BtrAddKeySegEx(keyPos, keyLen, keyFlags, extType, nullValue);
}

void BtrAddKeySeg(const int16_t& keyPos, const int16_t& keyLen, const int16_t& keyFlags,
                  const int16_t& typeAndNull) {
  std::string entry = NewKeySegment(keyPos, keyLen, keyFlags);
  // The low byte is the extended key type (offset 10), the high byte the null value (11).
  PutWord(entry, kExtTypeAt, typeAndNull);
  Private().SpecBuffer += entry;
}

void BtrAddKeySegEx(const int16_t& keyPos, const int16_t& keyLen, const int16_t& keyFlags,
                    const int16_t& extType, const int16_t& nullValue) {
  std::string entry = NewKeySegment(keyPos, keyLen, keyFlags);
  entry[kExtTypeAt] = ByteOf(extType);
  entry[kNullValueAt] = ByteOf(nullValue);
  Private().SpecBuffer += entry;
}

void BtrAddAltSeq(const std::string& fileName) {
  auto& buffer = Own<AltSeqWork>().AltSeqBuffer;
  // A zero byte would end the path early and open some other file.
  if (fileName.find('\0') != std::string::npos) {
    throw btrlib::RuntimeEnvironmentError("Bad file name");
  }
  errno = 0;
  FileHandle file(std::fopen(fileName.c_str(), "rb"));
  if (!file) throw btrlib::RuntimeEnvironmentError(OpenErrorText(errno));

  errno = 0;
  const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
  if (got != buffer.size()) {
    if (std::ferror(file.get()) && errno != 0) {
      throw btrlib::RuntimeEnvironmentError(std::strerror(errno));
    }
    throw btrlib::RuntimeEnvironmentError("Input past end");
  }
  errno = 0;
  if (std::fclose(file.release()) != 0) {
    throw btrlib::RuntimeEnvironmentError(std::strerror(errno));
  }
  Private().SpecBuffer.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}
