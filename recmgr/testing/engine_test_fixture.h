// A record manager of its own behind BTRV for each test, in a temporary directory, with
// helpers that speak in records and key values. EngineFixture makes local files; StoreFixture
// runs each case once on each store (store_kind.h).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recmgr/engine/engine.h"
#include "recmgr/testing/definition_builder.h"
#include "recmgr/testing/history_file.h"
#include "recmgr/testing/store_kind.h"
#include "recmgr/testing/temp_dir.h"
#include "rmcall/btrv.h"

namespace recmgr::testing {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;
using Bytes = std::vector<uint8_t>;

// One 16-byte key entry.
inline Bytes KeyEntry(uint16_t position, uint16_t length, uint16_t flags, uint8_t type = 0,
                      uint8_t nullValue = 0) {
  Bytes entry;
  DefinitionBuilder::AppendEntry(entry, position, length, flags, type, nullValue);
  return entry;
}

// A definition: header, then the entries (and any collating sequences) given.
inline Bytes Definition(uint16_t recordLength, uint16_t keys, const std::vector<Bytes>& pieces,
                        uint16_t pageSize = 1024) {
  Bytes out = DefinitionBuilder::Header(recordLength, pageSize, keys);
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A key value padded with spaces to a 64-byte key buffer.
inline std::string Key(const std::string& value) {
  std::string key = value;
  key.resize(64, ' ');
  return key;
}

struct Got {
  int16_t status = -1;
  Bytes data;
  int16_t dataLen = 0;
  std::string key;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(); }
  void TearDown() override {
    rmcall::Install(nullptr);
    engine_.reset();  // before the directory goes
  }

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

  int16_t Create(const std::string& name, Bytes definition, int16_t keyNum = 0) {
    Block pos{};
    auto length = static_cast<int16_t>(definition.size());
    std::string key = Path(name) + " ";
    return Call(rmcall::kOpCreate, pos, definition, length, key, keyNum);
  }

  int16_t Open(const std::string& name, Block& pos, int16_t mode = 0) {
    Bytes owner(8, ' ');
    int16_t length = 0;
    std::string key = Path(name) + " ";
    return Call(rmcall::kOpOpen, pos, owner, length, key, mode);
  }

  // A call that takes nothing in the data and key buffers: close, the transactions, reset.
  static int16_t Service(int16_t op, Block& pos) {
    Bytes none(4, 0);
    int16_t length = 0;
    std::string key;
    return Call(op, pos, none, length, key, 0);
  }
  static int16_t Close(Block& pos) { return Service(rmcall::kOpClose, pos); }

  // A supplemental index from `entries` (key entries chained by the segmented flag), and its
  // drop.
  static int16_t AddIndex(Block& pos, Bytes entries) {
    auto length = static_cast<int16_t>(entries.size());
    entries.resize(768, ' ');  // the library hands over a blank-filled work buffer
    std::string key;
    return Call(rmcall::kOpAddIndex, pos, entries, length, key, 0);
  }
  static int16_t DropIndex(Block& pos, int16_t keyNum) {
    Bytes data(4, 0);
    int16_t length = 0;
    std::string key;
    return Call(rmcall::kOpDropIndex, pos, data, length, key, keyNum);
  }

  // A history file holding HistRecord(id) for each id, committed by closing it.
  void CreateHistoryFile(const std::string& name, const std::vector<std::string>& ids) {
    ASSERT_EQ(Create(name, HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(Open(name, pos), 0);
    for (const std::string& id : ids) ASSERT_EQ(Insert(pos, HistRecord(id)), 0) << id;
    ASSERT_EQ(Close(pos), 0);
    if (store_ == StoreKind::kServer) {
      EXPECT_EQ(StoreOf(Path(name)), store_) << "the file is not on the server";
    }
  }

  int16_t Write(int16_t op, Block& pos, Bytes record, int16_t keyNum = 0) {
    auto length = static_cast<int16_t>(record.size());
    std::string key(255, ' ');
    return Call(op, pos, record, length, key, keyNum);
  }
  int16_t Insert(Block& pos, const Bytes& record, int16_t keyNum = 0) {
    return Write(rmcall::kOpInsert, pos, record, keyNum);
  }

  // A read with a record-sized buffer and `key` as the key buffer.
  static Got Get(int16_t op, Block& pos, int16_t keyNum, std::string key = std::string(64, ' '),
                 std::size_t bufferSize = kHistLength) {
    Got got;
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

  TempDir temp_{"recmgr_"};
  std::string dir_ = temp_.path().string();
  std::unique_ptr<Engine> engine_;
  StoreKind store_ = StoreKind::kLocal;  // where this case's creates put new files
};

// The same, once on each store: a suite derived from it is instantiated with
// INSTANTIATE_ON_BOTH_STORES. Its SetUp starts the engine also when the server case is skipped,
// so that a derived SetUp may go on (with local files) before the body is skipped.
class StoreFixture : public EngineFixture, public ::testing::WithParamInterface<StoreKind> {
 protected:
  void SetUp() override {
    UseStore(GetParam());
    if (!IsSkipped()) store_ = GetParam();
    StartEngine();
  }
  void TearDown() override {
    EngineFixture::TearDown();
    DropServerFilesUnder(dir_);
    UseStore(StoreKind::kLocal);
  }

  bool OnServer() const { return GetParam() == StoreKind::kServer; }
};

// A suite about server files alone (its name holds OnServer): the engine started with the
// test server for its creates, and a history file h.dat holding `ids`.
class ServerFixture : public EngineFixture {
 protected:
  void StartOnServer(const std::vector<std::string>& ids) {
    UseStore(StoreKind::kServer);
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = StoreKind::kServer;
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("h.dat", ids));
  }
  void TearDown() override {
    EngineFixture::TearDown();
    DropServerFilesUnder(dir_);
    UseStore(StoreKind::kLocal);
  }
};

}  // namespace recmgr::testing
