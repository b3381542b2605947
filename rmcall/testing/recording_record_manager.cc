/*
 * Plays the record manager in tests: a call is first copied into the recorded list, then answered
 * from the front of the script, or from the fallback when the script is empty.
 */
#include "rmcall/testing/recording_record_manager.h"

#include <algorithm>

namespace rmcall {
namespace {

std::string AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void WriteInto(std::span<uint8_t> target, const std::string& bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), target.size()), target.begin());
}

}  // namespace

RecordingRecordManager::RecordingRecordManager() {
  Install(this);
}

RecordingRecordManager::~RecordingRecordManager() {
  // A recorder installed later stays in place when this one goes.
  if (Installed() == this) Install(nullptr);
}

int16_t RecordingRecordManager::Call(int16_t op, PosBlockView pos, DataView data, int16_t& dataLen,
                                     KeyView key, uint8_t keyNum) {
  // Recorded before the answer is written, because the answer goes into the same buffers.
  RecordedCall call;
  call.op = op;
  call.dataLen = dataLen;
  call.dataSize = data.size();
  // first() needs a length from 0 to the buffer's size; BTRV refuses others before they get here.
  call.data = AsText(data.first(static_cast<std::size_t>(dataLen)));
  call.key = AsText(key);
  call.keyNum = keyNum;
  call.pos = AsText(pos);
  calls_.push_back(std::move(call));

  ScriptedAnswer answer = fallback_;
  if (!script_.empty()) {
    answer = std::move(script_.front());
    script_.pop_front();
  }
  if (answer.data) WriteInto(data, *answer.data);
  if (answer.key) WriteInto(key, *answer.key);
  if (answer.pos) WriteInto(pos, *answer.pos);
  if (answer.dataLen) dataLen = *answer.dataLen;
  return answer.status;
}

}  // namespace rmcall
