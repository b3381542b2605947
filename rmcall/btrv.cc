#include "rmcall/btrv.h"

namespace rmcall {
namespace {
RecordManager* installed = nullptr;
}  // namespace

void Install(RecordManager* manager) {
  installed = manager;
}
RecordManager* Installed() {
  return installed;
}

}  // namespace rmcall

void BTRV(int16_t op, int16_t& status, rmcall::PosBlockView pos, rmcall::DataView data,
          int16_t& dataLen, rmcall::KeyView key, int16_t keyNum) {
  rmcall::RecordManager* manager = rmcall::Installed();
  if (manager == nullptr) {
    status = rmcall::kStatusNotResident;
    return;
  }
  if (key.size() > rmcall::kMaxKeyLength) {
    status = rmcall::kStatusKeyBufferTooShort;
    return;
  }
  if (dataLen < 0 || static_cast<std::size_t>(dataLen) > data.size()) {
    status = rmcall::kStatusDataLengthWrong;
    return;
  }
  // The record manager answers through a copy so that a length it sets out of range can never
  // reach the caller as if it described the buffer.
  int16_t length = dataLen;
  const int16_t answer =
      manager->Call(op, pos, data, length, key, static_cast<uint8_t>(keyNum & 0xFF));
  if (length >= 0 && static_cast<std::size_t>(length) <= data.size()) dataLen = length;
  status = answer;
}
