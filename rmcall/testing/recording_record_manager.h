// A record manager for tests: it keeps every call it receives and answers from a script.
//
// Most of the library's behaviour is about exactly what it passes to the record manager, so
// library tests install this one, script the answers, and compare the recorded calls.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rmcall/btrv.h"

namespace rmcall {

// One call as the record manager saw it on entry.
struct RecordedCall {
  int16_t op = 0;
  int16_t dataLen = 0;       // the data length that arrived
  std::size_t dataSize = 0;  // the size of the data buffer view
  std::string data;          // the first dataLen bytes of the data buffer
  std::string key;           // the whole key buffer
  uint8_t keyNum = 0;
  std::string pos;  // the 128 bytes of the position block
};

// One scripted answer. Unset fields leave the caller's values as they came.
struct ScriptedAnswer {
  int16_t status = 0;
  std::optional<int16_t> dataLen;   // written back as the data length
  std::optional<std::string> data;  // written at the start of the data buffer (cut to its size)
  std::optional<std::string> key;   // written at the start of the key buffer (cut to its size)
  std::optional<std::string> pos;   // written at the start of the position block
};

class RecordingRecordManager : public RecordManager {
 public:
  // Installs itself behind BTRV for its lifetime.
  RecordingRecordManager();
  ~RecordingRecordManager() override;
  RecordingRecordManager(const RecordingRecordManager&) = delete;
  RecordingRecordManager& operator=(const RecordingRecordManager&) = delete;

  // Answers are used in order; once the script is empty every call answers `fallback`.
  void Script(ScriptedAnswer answer) { script_.push_back(std::move(answer)); }
  void SetFallback(ScriptedAnswer answer) { fallback_ = std::move(answer); }

  const std::vector<RecordedCall>& calls() const { return calls_; }
  const RecordedCall& last() const { return calls_.back(); }
  void Clear() { calls_.clear(); }

  int16_t Call(int16_t op, PosBlockView pos, DataView data, int16_t& dataLen, KeyView key,
               uint8_t keyNum) override;

 private:
  std::vector<RecordedCall> calls_;
  std::deque<ScriptedAnswer> script_;
  ScriptedAnswer fallback_;
};

}  // namespace rmcall
