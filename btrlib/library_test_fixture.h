// The common ground of the library's tests: the library at its program-start state with a
// recording record manager installed behind the call boundary.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "btrlib/btrlib.h"
#include "btrlib/testing.h"
#include "rmcall/testing/recording_record_manager.h"

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() { btrlib::ResetForTesting(); }
  ~LibraryTest() override { btrlib::ResetForTesting(); }

  // Opens `name` with record length `recLen` through BtrOpen, answered 0 by the record
  // manager, and forgets the call so that a test sees only its own calls.
  void OpenFile(std::string name, int16_t recLen) {
    std::string owner;
    int16_t dataLen = 0;
    uint8_t record[1] = {0};
    BtrOpen(name, 0, record, recLen, dataLen, owner);
    ASSERT_EQ(BtrStatus, 0);
    rm.Clear();
  }

  rmcall::RecordingRecordManager rm;
};
