// A program on the access library, from start to end: it makes our record manager resident,
// creates a small keyed file, inserts a few records, reads them back in the order of each of
// its two keys, updates one under a lock and closes the file. Every library operation leaves its
// outcome in BtrStatus, which a program tests after each call that can fail.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "btrlib/btrlib.h"
#include "recmgr/resident.h"

namespace {

// Statuses this program expects besides 0 (docs/statuses.md has them all).
constexpr int16_t kEndOfFile = 9;

// One record as the file holds it: 28 bytes, no padding. Key 0 is `code` (unique, never
// changed); key 1 is `city` (duplicates allowed). The record manager keeps the other bytes as
// they are given.
struct Station {
  char code[4];
  char city[20];
  int32_t visits;
};
static_assert(sizeof(Station) == 28);
constexpr int16_t kRecLen = sizeof(Station);

// A record as the data buffer of a call: the view carries its size.
DataBuffer BytesOf(Station& record) {
  return {reinterpret_cast<uint8_t*>(&record), sizeof record};
}

// A fixed-width field from a text: cut to the width or padded with blanks.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

std::string Text(const char* field, std::size_t width) {
  return std::string(field, width);
}

bool Failed(const char* what) {
  if (BtrStatus == 0) return false;
  std::fprintf(stderr, "keyed_file_example: %s: status %d\n", what, BtrStatus);
  return true;
}

// The definition of the file: record length, page size, two keys, no file flags, no
// pre-allocation, then key 0 (position 1, 4 bytes, flags 0: unique and not modifiable) and
// key 1 (position 5, 20 bytes, flags 3: duplicates allowed, modifiable). Positions count from 1.
void DefineStationFile() {
  BtrFileSpec(kRecLen, 1024, 2, 0, 0, 1, 4, 0, 0);
  BtrAddKeySeg(5, 20, 3, 0);
}

// Reads every record in the order of `keyNum`, from the lowest key value on, and prints it.
bool ListBy(std::string& name, int16_t keyNum, const char* heading) {
  std::printf("%s:\n", heading);
  Station record{};
  std::string key(20, ' ');  // long enough for the longest key value
  for (BtrGet(name, keyNum, BytesOf(record), key, "", "LO"); BtrStatus == 0;
       BtrGet(name, keyNum, BytesOf(record), key, "", "NX")) {
    std::printf("  %s  %s  %d\n", Text(record.code, 4).c_str(), Text(record.city, 20).c_str(),
                record.visits);
  }
  // Running off the end is how a scan ends; any other status is a failure.
  if (BtrStatus == kEndOfFile) BtrStatus = 0;
  return !Failed("reading in key order");
}

int Run() {
  recmgr::MakeResident();

  // The name is normalised in place by every call; names are found regardless of case.
  std::string name = "stations.dat";
  DefineStationFile();
  BtrCreate(name);  // key number 0: replaces a file of that name
  if (Failed("creating stations.dat")) return 1;

  Station record{};
  int16_t dataLen = kRecLen;
  std::string owner;  // none
  BtrOpen(name, 0, BytesOf(record), kRecLen, dataLen, owner);
  if (Failed("opening stations.dat")) return 1;

  const struct {
    const char* code;
    const char* city;
    int32_t visits;
  } stations[] = {
      {"ZRH", "Zurich", 12}, {"BSL", "Basel", 3}, {"GVA", "Geneva", 7}, {"ZRA", "Zurich", 1}};
  for (const auto& station : stations) {
    Put(record.code, station.code);
    Put(record.city, station.city);
    record.visits = station.visits;
    std::string key(4, ' ');  // receives the key value of the record written
    dataLen = kRecLen;
    BtrInsert(name, 0, BytesOf(record), key, dataLen);
    if (Failed("inserting")) return 1;
  }

  if (!ListBy(name, 0, "by code") || !ListBy(name, 1, "by city")) return 1;

  // An update under a lock: read the record with a waiting single lock, change it, write it back.
  // The update releases the lock; another process that holds the record makes the read wait.
  std::string key = "GVA ";
  BtrGet(name, 0, BytesOf(record), key, "WAIT", "EQ");
  if (Failed("reading GVA with a lock")) return 1;
  record.visits += 1;
  dataLen = kRecLen;
  BtrUpdate(name, 0, BytesOf(record), key, dataLen);
  if (Failed("updating GVA")) return 1;

  Station check{};
  key = "GVA ";
  BtrGet(name, 0, BytesOf(check), key, "", "EQ");
  if (Failed("reading GVA again")) return 1;
  std::printf("GVA now has %d visits\n", check.visits);

  // Closing commits what is still pending: a close that answers 18 (disk full) or 2 (I/O error)
  // means the writes since the last commit are lost. BtrCloseAll closes every open file and
  // leaves the number of closes that failed.
  BtrClose(name);
  if (Failed("closing stations.dat")) return 1;
  if (check.visits != 8) {
    std::fprintf(stderr, "keyed_file_example: the update did not hold\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const btrlib::RuntimeEnvironmentError& error) {
    // Errors of the run-time environment (not statuses) are the only ones raised.
    std::fprintf(stderr, "keyed_file_example: %s\n", error.what());
    return 1;
  }
}
