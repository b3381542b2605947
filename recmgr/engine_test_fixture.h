// A record manager of its own behind BTRV for each test, in a temporary directory, with
// helpers that speak in records and key values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recmgr/engine.h"
#include "rmcall/btrv.h"

namespace recmgr::testing {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;
using Bytes = std::vector<uint8_t>;

// The last key field ends at byte 229; the 12 bytes after it belong to no key.
inline constexpr uint16_t kHistLength = 241;

// One 16-byte key entry.
inline Bytes KeyEntry(uint16_t position, uint16_t length, uint16_t flags, uint8_t type = 0,
                      uint8_t nullValue = 0) {
  // Two-byte numbers go low byte first: position 222 (0x00DE) becomes DE 00. Bytes not set here
  // stay zero.
  Bytes entry(16, 0);
  entry[0] = static_cast<uint8_t>(position);
  entry[1] = static_cast<uint8_t>(position >> 8);
  entry[2] = static_cast<uint8_t>(length);
  entry[3] = static_cast<uint8_t>(length >> 8);
  entry[4] = static_cast<uint8_t>(flags);
  entry[5] = static_cast<uint8_t>(flags >> 8);
  entry[10] = type;
  entry[11] = nullValue;
  return entry;
}

// A definition: header, then the entries (and any collating sequences) given.
inline Bytes Definition(uint16_t recordLength, uint16_t keys, const std::vector<Bytes>& pieces,
                        uint16_t pageSize = 1024) {
  // The key count is written as given and not taken from `pieces`, so the caller keeps the two in
  // step. A page size of 1024 (0x0400) is stored as 00 04.
  Bytes out(16, 0);
  out[0] = static_cast<uint8_t>(recordLength);
  out[1] = static_cast<uint8_t>(recordLength >> 8);
  out[2] = static_cast<uint8_t>(pageSize);
  out[3] = static_cast<uint8_t>(pageSize >> 8);
  out[4] = static_cast<uint8_t>(keys);
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// The history file: HistId unique, Text1, Text2 with duplicates, Long1, Long2 unsigned.
inline Bytes HistoryDefinition(uint16_t recordLength = kHistLength) {
  // Key positions count from 1, while the offsets in HistRecord count from 0: the key at 222 is
  // the field written at 221. The lowest flag bit is what sets the keys with duplicates apart from
  // HistId.
  return Definition(recordLength, 5,
                    {KeyEntry(1, 6, 0x0002), KeyEntry(7, 30, 0x0003), KeyEntry(37, 30, 0x0003),
                     KeyEntry(222, 4, 0x0103, 14), KeyEntry(226, 4, 0x0103, 14)});
}

// Fills exactly `width` bytes: "T1" in 30 becomes T1 and 28 blanks, and longer text is cut. The
// record must already reach at + width.
inline void PutText(Bytes& record, std::size_t at, std::size_t width, const std::string& text) {
  for (std::size_t i = 0; i < width; ++i) record[at + i] = i < text.size() ? text[i] : ' ';
}

inline void PutLong(Bytes& record, std::size_t at, int32_t value) {
  // Shifting the unsigned bits keeps negative values well defined: 258 is stored as 02 01 00 00,
  // and -1 as four FF bytes, which an unsigned key sorts last.
  const auto bits = static_cast<uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

inline Bytes HistRecord(const std::string& id, const std::string& text1 = "T1",
                        const std::string& text2 = "T2", int32_t long1 = 0, int32_t long2 = 0) {
  Bytes record(kHistLength, 0);
  PutText(record, 0, 6, id);
  PutText(record, 6, 30, text1);
  PutText(record, 36, 30, text2);
  PutLong(record, 221, long1);
  PutLong(record, 225, long2);
  return record;
}

// The blanks of the padding stay, so a record made with id "A" answers "A" and five blanks;
// compare with six-character ids.
inline std::string IdOf(const Bytes& record) {
  return std::string(record.begin(), record.begin() + 6);
}

// What one read left in its buffers. The status starts at -1, so a result that was never filled in
// does not pass for success.
struct Got {
  int16_t status = -1;
  Bytes data;
  int16_t dataLen = 0;
  std::string key;
};

// Calls go through BTRV to whichever engine is installed, not to engine_ directly, so the tests
// exercise the same entry point as a program would. The position block belongs to the test and
// carries a file's handle from Open to Close.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so `pattern` holds the real directory name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "recmgr_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    StartEngine();
  }
  // The engine is uninstalled before it is destroyed, so BTRV is not left with a dangling pointer,
  // and destroyed before the directory that holds its files goes.
  void TearDown() override {
    rmcall::Install(nullptr);
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Called again within a test, this acts as a restart: the old engine is gone before the new one
  // is built, while the files in dir_ stay. Blocks opened on the old engine must be opened anew.
  void StartEngine() {
    rmcall::Install(nullptr);
    engine_.reset();
    engine_ = std::make_unique<Engine>();
    rmcall::Install(engine_.get());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static int16_t Call(int16_t op, Block& pos, Bytes& data, int16_t& dataLen, std::string& key,
                      int16_t keyNum) {
    int16_t status = -1;
    BTRV(op, status, pos, data, dataLen, rmcall::KeyOf(key), keyNum);
    return status;
  }

  // Operation 14 takes the path from the key buffer, here ended by a blank. The definition is
  // taken by value because Call needs a buffer it may write to.
  int16_t Create(const std::string& name, Bytes definition, int16_t keyNum = 0) {
    Block pos{};
    auto length = static_cast<int16_t>(definition.size());
    std::string key = Path(name) + " ";
    return Call(14, pos, definition, length, key, keyNum);
  }

  // The open mode travels in the key number argument. The owner buffer is given with length 0, so
  // no owner name is passed.
  int16_t Open(const std::string& name, Block& pos, int16_t mode = 0) {
    Bytes owner(8, ' ');
    int16_t length = 0;
    std::string key = Path(name) + " ";
    return Call(0, pos, owner, length, key, mode);
  }

  int16_t Close(Block& pos) {
    Bytes none(4, 0);
    int16_t length = 0;
    std::string key;
    return Call(1, pos, none, length, key, 0);
  }

  int16_t Write(int16_t op, Block& pos, Bytes record, int16_t keyNum = 0) {
    auto length = static_cast<int16_t>(record.size());
    // Leaves room for a key value to come back; whatever is put there is dropped.
    std::string key(255, ' ');
    return Call(op, pos, record, length, key, keyNum);
  }
  int16_t Insert(Block& pos, const Bytes& record, int16_t keyNum = 0) {
    return Write(2, pos, record, keyNum);
  }

  // A read with a record-sized buffer and `key` as the key buffer.
  static Got Get(int16_t op, Block& pos, int16_t keyNum, std::string key = std::string(64, ' '),
                 std::size_t bufferSize = kHistLength) {
    Got got;
    // The 0xEE filling shows which bytes the read left untouched, as zeros or blanks could be
    // record data.
    got.data.assign(bufferSize, 0xEE);
    got.dataLen = static_cast<int16_t>(bufferSize);
    got.key = std::move(key);
    got.status = Call(op, pos, got.data, got.dataLen, got.key, keyNum);
    return got;
  }

  // The HistIds read by `first` then `step` until a status other than 0.
  static std::vector<std::string> Walk(int16_t first, int16_t step, Block& pos, int16_t keyNum,
                                       int16_t* endStatus = nullptr) {
    std::vector<std::string> ids;
    Got got = Get(first, pos, keyNum);
    while (got.status == 0) {
      ids.push_back(IdOf(got.data));
      got = Get(step, pos, keyNum);
    }
    if (endStatus != nullptr) *endStatus = got.status;
    return ids;
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace recmgr::testing
