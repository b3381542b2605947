// The fuzz target's record mode: the input first makes and fills a file with a valid definition
// (a short prologue), then drives calls that fit it often enough to reach the records: inserts,
// updates, deletes, every get and step, extended reads and inserts, transactions, locks and a
// second handle, with data lengths and key buffers mostly right and sometimes not.
//
// Beside the sanitizers it checks, after each call, that a record read hands back the record
// length and, for a get, the key value of the record it hands back; and, at the end of each
// input, that the file passes the offline check (keys and indexes agree with the records, every
// record matches its checksum).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

namespace btrv_fuzz {

// Runs one input's calls in the working directory (empty, or holding nothing of this mode's)
// with a record manager installed; a new file goes where a create would put it (to the server
// RECMGR_SERVER names, when it is set). Aborts on a broken invariant.
void RunRecordCalls(FuzzedDataProvider& in);

}  // namespace btrv_fuzz
