// The child programs of server_bench: this program started with a mode of its own, reading a
// file whole, making and reading the counter file, and one client's locked increments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace server_bench {

inline constexpr int kClients = 8;
inline constexpr int kCounters = 4;
// A counter record: its name (key 0, 4 bytes), then the count (8 bytes, little-endian).
inline constexpr uint16_t kCounterLength = 16;
inline constexpr std::size_t kCountAt = 4;
inline constexpr std::size_t kRecordBuffer = 512;

// The counter that client `client` increments at its `step`th increment.
int CounterOf(int client, long step);

// Reads `path` whole, by get next on key 0 ("next") or by step next ("step"), and prints the
// count of records and a digest of their bytes.
int RunScan(const std::string& path, const std::string& how);
// Makes the counter file at `path`, replacing any file of that name: kCounters records at 0.
int RunMakeCounters(const std::string& path);
// Prints the count of every counter, on one line.
int RunReadCounters(const std::string& path);
// One client's `increments` locked read-modify-writes (descriptors 3 and 4 say ready and go);
// prints the locks asked again and the round trips.
int RunClient(const std::string& path, int client, long increments);

}  // namespace server_bench
