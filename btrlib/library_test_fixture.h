// The common ground of the library's tests: the library at its program-start state with a
// recording record manager installed behind the call boundary.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "btrlib/btrlib.h"
#include "btrlib/testing.h"
#include "rmcall/testing/recording_record_manager.h"

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() { btrlib::ResetForTesting(); }
  ~LibraryTest() override { btrlib::ResetForTesting(); }

  // Puts `normalised` (already in normalised form, closing blank included) into `slot` as a
  // successful open would, without a record-manager call.
  static void Occupy(int16_t slot, const std::string& normalised, int16_t recLen,
                     char posFill = ' ') {
    FileTable.FileName[slot] = normalised;
    FileTable.PosBlock[slot] = std::string(128, posFill);
    FileTable.RecLen[slot] = recLen;
  }

  // LastDataLen, read through the slot report.
  static int16_t LastDataLen() {
    int16_t slot = 0, recLen = 0, last = 0;
    std::string name;
    BtrSlotInfo(slot, name, recLen, last);
    return last;
  }

  // Leaves LastDataLen at `length` through a generic operation on `file`, which is open with a
  // record length of at most 8, and forgets the call.
  void SetLastDataLen(std::string file, int16_t length) {
    std::array<uint8_t, 8> record{};
    std::string key;
    rm.Script({.status = 0, .dataLen = length});
    BtrOp(6, record, file, key, 0);
    rm.Clear();
  }

  rmcall::RecordingRecordManager rm;
};
