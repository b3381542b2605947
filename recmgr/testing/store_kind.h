// Tests that run once on each store: the local one (a SQLite database per file) and the server
// one (a link file naming a table set on the throwaway test server). A suite takes a StoreKind
// parameter and is instantiated with INSTANTIATE_ON_BOTH_STORES, so that its cases are named
// `Suite.Case/local` and `Suite.Case/server`; the server cases get the test server by name
// (cmake/testing.cmake).
//
// What a case reads behind the record manager's back goes through the helpers here, which know
// where each store keeps a file's rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {

enum class StoreKind { kLocal, kServer };

// "local" or "server".
std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info);
// How GoogleTest shows the parameter in its messages.
void PrintTo(StoreKind kind, std::ostream* out);

#define INSTANTIATE_ON_BOTH_STORES(suite)                                            \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                  \
                           ::testing::Values(::recmgr::testing::StoreKind::kLocal,   \
                                             ::recmgr::testing::StoreKind::kServer), \
                           ::recmgr::testing::StoreName)

// Makes the creates of this process put new files in `kind`'s store: for the server, sets
// RECMGR_SERVER to the test server's address (and PGPASSFILE, which the processes a test
// starts inherit); for the local store, unsets it. A server case without a configured test
// server is skipped, one whose server cannot be found fails: a SetUp that calls this returns
// when IsSkipped() or HasFatalFailure().
void UseStore(StoreKind kind);

// The store that holds the file at `path`: a link file names a server file.
StoreKind StoreOf(const std::string& path);

// Makes an empty server file of `definition` on the test server, its link at `path`, without
// a record manager (for tests of the lock layer).
void MakeServerFile(const std::string& path, const std::vector<uint8_t>& definition);

// Drops the tables of every server file whose link lies under `dir` (the end of a case).
void DropServerFilesUnder(const std::filesystem::path& dir);

// The number of records another connection finds committed in the file at `path`; -1 when
// the file cannot be read.
int64_t CommittedRecords(const std::string& path);

// Runs `sql` on the file at `path` behind the record manager's back, as damage or a crafted
// file would change it: `{meta}` and `{records}` in the text stand for the file's tables (and on a
// server
// `{schema}` for its schema).
// Answers whether it ran.
bool ExecuteOnFile(const std::string& path, const std::string& sql);

// Every meta row (name and value) and every record's bytes of the server file at `path`, one
// after another; empty for a local file.
std::string ServerFileContents(const std::string& path);

// Runs the offline check on the file at `path` and expects it whole with `records` records.
void ExpectFileChecks(const std::string& path, uint64_t records);

// Ends, on the server, every connection that holds a record lock of the server file at `path`
// (as a server restart or a network failure would) and waits until they are gone. Answers how
// many there were.
int EndConnectionsHoldingRecordLocks(const std::string& path);
// The same for every connection that has the server file at `path` open.
int EndConnectionsHavingOpen(const std::string& path);

// Waits until `peer` waits for a record lock of the file at `path` that another holds: in the
// kernel's lock call for a local file, on the server's advisory lock for a server file.
void WaitUntilWaitingForRecordLock(const PeerProcess& peer, const std::string& path);
// Waits until `peer` waits for the write lock of the file at `path`: in SQLite's busy wait for
// a local file, on the server's advisory lock for a server file.
void WaitUntilWaitingForWriteLock(const PeerProcess& peer, const std::string& path);

}  // namespace recmgr::testing
