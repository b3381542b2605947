// The catalog of a server file's tables: every schema, table, column and index name, and the
// text of every statement the server store runs. Nothing else in recmgr/ spells one
// (docs/server-files.md describes them).
//
// A server file is one PostgreSQL schema, named by its table set ("rm_" and 16 lowercase hex
// digits, checked by ValidTableSet before it reaches any text here), holding the same three
// tables as a local file: meta, keys and records, with a bytea key column and a B-tree index
// per key. bytea compares as its bytes, so the sortable key form orders the same on both
// stores. Every value a statement needs is bound; a table set, a serial and a limit of our own
// are the only things ever put into a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/file_format.h"

namespace recmgr::server_catalog {

// Meta rows a server file has beside a local file's (catalog::kMeta...): its format, as the
// local file's user_version, and the application mark, as its application_id.
inline constexpr std::string_view kMetaFormat = "format";
inline constexpr std::string_view kFormatText = "2";
inline constexpr std::string_view kMetaApplication = "application";
inline constexpr std::string_view kApplicationText = "histreform record-manager file";
// The identity of the link file the tables were made through (link_file.h's LinkIdentityText):
// only through that link may they be dropped. A file's own, so it never travels with a copy.
inline constexpr std::string_view kMetaLink = "link";

// The schema and its tables, quoted: "rm_...".records.
std::string Schema(std::string_view tableSet);
std::string Table(std::string_view tableSet, std::string_view table);

// Making a new file: the schema, its tables and one index per key (key serials are the key
// numbers), in one script.
std::string CreateFile(std::string_view tableSet, const std::vector<bool>& duplicates);
// Dropping one, with everything in it.
std::string DropFile(std::string_view tableSet);
// Every schema whose name may be a table set, in name order (ValidTableSet then picks ours).
inline constexpr const char* kTableSetSchemas =
    "SELECT nspname::text FROM pg_namespace WHERE nspname LIKE 'rm\\_%' ORDER BY nspname";
// Whether the schema is there: ?1 its name; the answer is its oid, which names its locks.
inline constexpr const char* kSchemaOid = "SELECT oid::int8 FROM pg_namespace WHERE nspname = $1";

// Who may use the files. The files of a database belong to the role that owns it (a group
// whose members are the people who share them), whoever creates them; a role that is no member
// has no right to them.
//
// This connection's role, the files' owner, the database, and whether the role belongs to the
// owner (0/1): the check before a create.
inline constexpr const char* kFilesOwner =
    "SELECT current_user::text, pg_get_userbyid(d.datdba)::text, current_database()::text,"
    " pg_has_role(current_user, d.datdba, 'MEMBER')::int4"
    " FROM pg_database d WHERE d.datname = current_database()";
// Makes what the transaction creates belong to role $1 (SET LOCAL ROLE).
inline constexpr const char* kBecomeRole = "SELECT set_config('role', $1::text, true)";
// One file's owner, whether this connection's role may use its schema and owns it (0/1), and
// the role: $1 the table set.
inline constexpr const char* kFileAccess =
    "SELECT pg_get_userbyid(n.nspowner)::text, has_schema_privilege(n.oid, 'USAGE')::int4,"
    " pg_has_role(current_user, n.nspowner, 'USAGE')::int4, current_user::text"
    " FROM pg_namespace n WHERE n.nspname = $1::text";

// Meta rows and keys.
std::string AllMeta(std::string_view tableSet);
std::string GetMeta(std::string_view tableSet);     // $1 name
std::string PutMeta(std::string_view tableSet);     // $1 name, $2 value
std::string DeleteMeta(std::string_view tableSet);  // $1 name
std::string AllKeys(std::string_view tableSet);
std::string InsertKey(std::string_view tableSet);    // $1 keyno, $2 serial, $3 supplemental
std::string DeleteKey(std::string_view tableSet);    // $1 keyno
std::string RenumberKey(std::string_view tableSet);  // keyno $2 becomes $1

// Records. Insert: $1 id, $2 data, then one per key column, then $n the checksum; a row that
// meets a unique key's value is not inserted (no rows touched), and the transaction goes on.
std::string InsertRecord(std::string_view tableSet, const std::vector<int64_t>& serials);
// Update by $1 id, the same parameters; not done (no rows touched) when another record holds
// one of the new values of a key without duplicates (`unique` flags them, in key order).
std::string UpdateRecord(std::string_view tableSet, const std::vector<int64_t>& serials,
                         const std::vector<bool>& unique);
// An update or delete (`change`, its parameters as they are) that fails when it touches no row
// (22012, a division by zero), so that a COMMIT sent after it in one pipeline is skipped.
std::string ChangedOrFail(std::string_view change);
inline constexpr std::string_view kTouchedNoRow = "22012";
std::string RecordExists(std::string_view tableSet);  // $1 id
std::string DeleteRecord(std::string_view tableSet);  // $1 id
std::string RecordById(std::string_view tableSet);    // $1 id: data, crc
std::string MaxRecordId(std::string_view tableSet);
std::string CountRecords(std::string_view tableSet);
std::string DistinctValues(std::string_view tableSet, int64_t serial, bool duplicates);
// Whether a key column holds $1 (a unique key's value met during a load).
std::string KeyValueExists(std::string_view tableSet, int64_t serial);
// A load's rows, in COPY binary format: id, data, the key columns, crc. `frozen` for a
// records table made in the same transaction: its rows are written visible to every snapshot
// (the table is new and no one else can see it yet), so that reading them later writes nothing
// back and a count through an index needs no visit to the table.
std::string CopyRecords(std::string_view tableSet, const std::vector<int64_t>& serials,
                        bool frozen);

// Reads in batches: id, data, crc; a key's read then every key's column in key order
// (`serials`, the key read along among them), so that it can tell each one from its record's
// bytes. A bounded scan takes $1 the bound and $2 the batch; an unbounded one (first, last) $1
// the batch.
std::string ScanKey(std::string_view tableSet, int64_t serial, catalog::KeyScan which,
                    const std::vector<int64_t>& serials);
// Where a scan's row has its values, and the column of the `key`th key (a key's read).
inline constexpr int kScanIdColumn = 0;
inline constexpr int kScanDataColumn = 1;
inline constexpr int kScanChecksumColumn = 2;
inline constexpr int ScanKeyColumnAt(std::size_t key) {
  return kScanChecksumColumn + 1 + static_cast<int>(key);
}
// From id $1 on (inclusive), or strictly after it when `strict`; $2 the batch: id, data, crc.
std::string ScanIds(std::string_view tableSet, bool ascending, bool strict);
// Filling a new key column: $1 after this id, $2 at most this many: id, data, crc.
std::string RecordsInChunks(std::string_view tableSet);
std::string SetKeyColumn(std::string_view tableSet, int64_t serial);  // $1 id, $2 column

// Layout changes.
std::string AddKeyColumn(std::string_view tableSet, int64_t serial);
std::string DropKeyColumn(std::string_view tableSet, int64_t serial);
std::string CreateKeyIndex(std::string_view tableSet, int64_t serial, bool duplicates,
                           bool ifMissing);
std::string DropKeyIndex(std::string_view tableSet, int64_t serial);

// Transactions.
inline constexpr const char* kBegin = "BEGIN";
inline constexpr const char* kCommit = "COMMIT";
inline constexpr const char* kRollback = "ROLLBACK";
inline constexpr const char* kSavepoint = "SAVEPOINT batch";
inline constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT batch";
inline constexpr const char* kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT batch";
// A session's commit marker: the meta row (PutMeta) of its own name, "commit " and hex digits,
// set to the decimal count of its commits in the same round trip as the COMMIT. Read back with
// GetMeta after a connection broke during the COMMIT, it says whether the commit was made.
inline constexpr std::string_view kCommitMarkerPrefix = "commit ";

// Advisory locks. A file's record locks are the two-key locks (its schema's oid, the record's
// position); its markers and its write lock are one-key locks (oid * 4 + kind), a key space of
// their own. Session locks die with the connection; the write lock with the transaction.
inline constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1::int4, $2::int4)::int4";
inline constexpr const char* kTryLockShared =
    "SELECT pg_try_advisory_lock_shared($1::int4, $2::int4)::int4";
// A waiting lock is one statement: the session's lock timeout is set to its last parameter (in
// milliseconds, as text) first, the lock waited for, and the timeout set back to none, each in a
// subquery of the next so that they run in that order. A wait that fails ends its statement's
// transaction, which takes the first setting back: the timeout is none again either way.
#define RECMGR_TIMED_WAIT(lock, timeout)                             \
  "SELECT set_config('lock_timeout', '0', false) FROM (SELECT " lock \
  " FROM"                                                            \
  " (SELECT set_config('lock_timeout', " timeout ", false)) AS timeout) AS waited"
inline constexpr const char* kLock =
    RECMGR_TIMED_WAIT("pg_advisory_lock($1::int4, $2::int4)", "$3");
inline constexpr const char* kLockShared =
    RECMGR_TIMED_WAIT("pg_advisory_lock_shared($1::int4, $2::int4)", "$3");
inline constexpr const char* kUnlock = "SELECT pg_advisory_unlock($1::int4, $2::int4)::int4";
inline constexpr const char* kUnlockShared = "SELECT pg_advisory_unlock_shared($1::int4, $2::int4)";
inline constexpr const char* kTryMarker = "SELECT pg_try_advisory_lock($1::int8)::int4";
inline constexpr const char* kTryMarkerShared =
    "SELECT pg_try_advisory_lock_shared($1::int8)::int4";
inline constexpr const char* kMarker = RECMGR_TIMED_WAIT("pg_advisory_lock($1::int8)", "$2");
inline constexpr const char* kMarkerShared =
    RECMGR_TIMED_WAIT("pg_advisory_lock_shared($1::int8)", "$2");
// The file's write lock, waited for in the server up to $2 milliseconds: only as the first
// statement after BEGIN, where a wait that runs out (55P03) ends nothing but that transaction.
inline constexpr const char* kWaitWriteLock =
    RECMGR_TIMED_WAIT("pg_advisory_xact_lock($1::int8)", "$2");
#undef RECMGR_TIMED_WAIT
inline constexpr const char* kUnlockMarker = "SELECT pg_advisory_unlock($1::int8)";
inline constexpr const char* kUnlockMarkerShared = "SELECT pg_advisory_unlock_shared($1::int8)";
inline constexpr const char* kTryWriteLock = "SELECT pg_try_advisory_xact_lock($1::int8)::int4";
// Whether another session holds a lock: $1 the first key, $2 the second (objsubid 2), or $1
// the one-key lock's high and $2 its low half (objsubid 1).
inline constexpr const char* kHeldByOther =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
    " AND classid::int8 = $1::int8 AND objid::int8 = $2::int8 AND objsubid = $3::int4"
    " AND pid <> pg_backend_pid()";
// A session's memory for sorting and hashing (counting a key's distinct values): $1, as text;
// and for sorting an index's entries when it is built from a whole table (a load's put-off
// indexes, a copy's): $2. A build whose entries fit is sorted in memory, at once.
inline constexpr const char* kSetWorkMemory =
    "SELECT set_config('work_mem', $1, false), set_config('maintenance_work_mem', $2, false)";
inline constexpr std::string_view kWorkMemory = "64MB";
inline constexpr std::string_view kBuildMemory = "256MB";

// The check of a server's setup against the trust model (server_access.h).
//
// The database: its owner, whether the owner can log in (0/1) and is a superuser (0/1),
// whether PUBLIC may connect (0/1), the server's ssl setting, whether this connection is
// encrypted (0/1), the database's name and this connection's role.
inline constexpr const char* kSetupOfDatabase =
    "SELECT pg_get_userbyid(d.datdba)::text, r.rolcanlogin::int4, r.rolsuper::int4,"
    " EXISTS (SELECT 1 FROM aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a"
    " WHERE a.grantee = 0 AND a.privilege_type = 'CONNECT')::int4,"
    " current_setting('ssl')::text,"
    " coalesce((SELECT s.ssl FROM pg_stat_ssl s WHERE s.pid = pg_backend_pid()), false)::int4,"
    " current_database()::text, current_user::text"
    " FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE d.datname = current_database()";
// The roles other than superusers that can log in and connect to the database without being
// able to use its owner's rights: name, and whether it is a member that does not inherit them.
inline constexpr const char* kSetupOutsiders =
    "SELECT r.rolname::text, pg_has_role(r.oid, d.datdba, 'MEMBER')::int4"
    " FROM pg_roles r, pg_database d WHERE d.datname = current_database() AND r.rolcanlogin"
    " AND NOT r.rolsuper AND has_database_privilege(r.oid, d.oid, 'CONNECT')"
    " AND NOT pg_has_role(r.oid, d.datdba, 'USAGE') ORDER BY 1";
// The superusers that can log in.
inline constexpr const char* kSetupSuperusers =
    "SELECT rolname::text FROM pg_roles WHERE rolsuper AND rolcanlogin ORDER BY 1";
// The number of files (table sets) in the database.
inline constexpr const char* kSetupFileCount =
    "SELECT count(*) FROM pg_namespace WHERE nspname ~ '^rm_[0-9a-f]{16}$'";
// The files that do not belong to the database's owner alone: table set, its owner, whether
// PUBLIC has a right to it (0/1), and whether a table in it has another owner (0/1).
inline constexpr const char* kSetupStrayFiles =
    "SELECT n.nspname::text, pg_get_userbyid(n.nspowner)::text,"
    " EXISTS (SELECT 1 FROM aclexplode(n.nspacl) a WHERE a.grantee = 0)::int4,"
    " EXISTS (SELECT 1 FROM pg_class c WHERE c.relnamespace = n.oid"
    " AND c.relowner <> d.datdba)::int4"
    " FROM pg_namespace n, pg_database d WHERE d.datname = current_database()"
    " AND n.nspname ~ '^rm_[0-9a-f]{16}$' AND (n.nspowner <> d.datdba"
    " OR EXISTS (SELECT 1 FROM aclexplode(n.nspacl) a WHERE a.grantee = 0)"
    " OR EXISTS (SELECT 1 FROM pg_class c WHERE c.relnamespace = n.oid"
    " AND c.relowner <> d.datdba)) ORDER BY 1";

// The offline check and the copy of a server file.
//
// A consistent read of a whole file: one read-only transaction on one snapshot.
inline constexpr const char* kBeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// The tables of a schema: $1 its name; relname per row.
inline constexpr const char* kTablesOf =
    "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname = $1::text AND c.relkind = 'r'";
// The indexes of a table: $1 the schema, $2 the table; name, unique (0/1), valid (0/1) and the
// one column it covers (none for an index over an expression or several columns).
inline constexpr const char* kIndexesOf =
    "SELECT ic.relname::text, i.indisunique::int4, i.indisvalid::int4,"
    " CASE WHEN i.indnkeyatts = 1 THEN (SELECT a.attname::text FROM pg_attribute a"
    " WHERE a.attrelid = i.indrelid AND a.attnum = i.indkey[0]) END"
    " FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid"
    " JOIN pg_class t ON t.oid = i.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace"
    " WHERE n.nspname = $1::text AND t.relname = $2::text";
// Inside the snapshot: counts are read through the indexes, not the table.
inline constexpr const char* kReadThroughIndexes =
    "SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off";
// A key's index entries: the records whose key column is not NULL.
std::string CountKeyEntries(std::string_view tableSet, int64_t serial);
// Every record in id order, read by a cursor inside the snapshot: id, data, crc, then the key
// columns of `serials`; fetched kRecordBatch rows at a time.
std::string DeclareRecordCursor(std::string_view tableSet, const std::vector<int64_t>& serials);
inline constexpr const char* kFetchRecordRows = "FETCH 4096 FROM record_rows";
inline constexpr int kRecordBatch = 4096;

// The schema and its tables with a key column per serial, without indexes, in one script: a
// copy's new file (its indexes are built once the rows are in, by CreateKeyIndex), and the
// start of CreateFile.
std::string CreateTables(std::string_view tableSet, const std::vector<int64_t>& serials);

}  // namespace recmgr::server_catalog
