// The file definition builder: the header, key segment entries and alternate collating
// sequences of rmcall/definition_layout.h, assembled byte by byte in SpecBuffer.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"

using btrlib::detail::Own;
using btrlib::detail::Private;

namespace {

using namespace rmcall::layout;

// Stores the two's-complement pattern of `value`, low byte first.
void PutWord(std::string& piece, std::size_t at, int16_t value) {
  rmcall::WriteLittle(rmcall::KeyOf(piece), at, static_cast<uint16_t>(value));
}

// A value that must fit one byte; outside 0 to 255 the run-time environment stops the call.
char ByteOf(int16_t value) {
  if (value < 0 || value > 255) throw btrlib::RuntimeEnvironmentError("Illegal function call");
  return static_cast<char>(value);
}

std::string NewHeader(int16_t recLen, int16_t pageSize, int16_t numKeys, int16_t fileFlags,
                      int16_t preallocPages) {
  std::string header(kDefinitionHeaderSize, '\0');
  PutWord(header, kRecordLengthAt, recLen);
  PutWord(header, kPageSizeAt, pageSize);
  PutWord(header, kKeyCountAt, numKeys);
  PutWord(header, kFileFlagsAt, fileFlags);
  PutWord(header, kPreallocPagesAt, preallocPages);
  return header;
}

std::string NewKeySegment(int16_t keyPos, int16_t keyLen, int16_t keyFlags) {
  std::string entry(kKeySegmentSize, '\0');
  PutWord(entry, kSegmentPositionAt, keyPos);
  PutWord(entry, kSegmentLengthAt, keyLen);
  PutWord(entry, kSegmentFlagsAt, keyFlags);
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
  PutWord(entry, kSegmentTypeAt, typeAndNull);
  Private().SpecBuffer += entry;
}

void BtrAddKeySegEx(const int16_t& keyPos, const int16_t& keyLen, const int16_t& keyFlags,
                    const int16_t& extType, const int16_t& nullValue) {
  std::string entry = NewKeySegment(keyPos, keyLen, keyFlags);
  entry[kSegmentTypeAt] = ByteOf(extType);
  entry[kSegmentNullAt] = ByteOf(nullValue);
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
