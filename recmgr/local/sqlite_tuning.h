// How the local store tunes its SQLite connections: page caches, the checkpoint threshold and
// the sort threads of an index build, and reading ahead. A benchmark's anchor on SQLite takes the
// same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recmgr {

// Page cache per connection (KiB), fixed so that memory does not grow with the file. A
// connection that only reads keeps the smaller cap; the first write raises it to one that holds
// every index page of a million-record history file (about 160 MiB), so that a big upgrade's
// scattered key inserts neither re-read evicted pages nor spill an open group into the journal.
inline constexpr int kCacheKiB = 32 * 1024;
inline constexpr int kWriterCacheKiB = 192 * 1024;
// The journal is copied back into the file (a checkpoint, which syncs both) once it holds this
// many pages. Each group rewrites every index page it touched, so a small limit would checkpoint
// after nearly every group; this one lets a checkpoint take in many groups' copies of a page.
inline constexpr int kCheckpointPages = 65536;
// During a load a helper copies the journal into the file each time it has grown by this many
// pages, beside the writer (background_checkpoint.h).
inline constexpr int kBackgroundCheckpointPages = kCheckpointPages / 4;
// While the indexes a load put off are built, each in its own transaction, the same helper
// copies each index once it is committed, beside the next one's build, when it has this many
// pages: a small file's build is left to the close's checkpoint, and a file smaller than the
// given bytes (with its journal) has no helper at all.
inline constexpr int kBuildBackgroundCheckpointPages = 1024;
inline constexpr long long kBuildBackgroundCheckpointFileBytes = 16LL << 20;
// The page cache of a connection while its load puts off the indexes: the load appends records
// and inserts only into the indexes of keys without duplicates.
inline constexpr int kLoadCacheKiB = 64 * 1024;
// While it builds them: SQLite sorts with helper threads, each holding up to a cache's worth of
// entries in memory outside the cache, and writes every index page once, in order. Runs of a
// few MiB sort in the processor's caches: measured on a million history records, a 4 MiB cache
// built the four indexes faster than 16 MiB (and a 32 MiB one slower still), and the peak
// memory of a 2.6-million-record upgrade fell from 198 to 134 MiB.
inline constexpr int kBuildCacheKiB = 4 * 1024;
inline constexpr int kBuildThreads = 4;
// A read that has stepped this many rows in a row without seeking goes on with a helper thread
// that steps ahead of it, a batch of up to this many rows (or bytes) at a time: a long read
// along a key then overlaps with whatever its caller does between two rows.
inline constexpr int kReadAheadAfter = 64;
// A stat of a file of at least this many records counts its keys' values side by side, each on
// a connection of its own.
inline constexpr uint64_t kSideBySideCountRecords = 100000;
inline constexpr std::size_t kReadAheadRows = 256;
inline constexpr std::size_t kReadAheadBytes = std::size_t{256} << 10;
// A read whose caller took the rows faster than the helper stepped them goes on alone for this
// many rows before it tries again: a tight loop of reads is fastest on its own (the helper's
// copies and the handing over of each batch made it about twice as slow), while a caller that
// works between two rows gains.
inline constexpr int kReadAheadAgainAfter = 1 << 16;
// Behind is this many batches in a row less than a quarter filled when they are wanted.
inline constexpr int kReadAheadBehindBatches = 2;

}  // namespace recmgr
