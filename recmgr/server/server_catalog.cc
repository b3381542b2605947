/*
 * Builds the SQL text for one file's schema and its three tables: meta values, key definitions and
 * records. The functions only return strings; running them, binding parameters and handling
 * transactions are left to the caller. Schema, table and column names are spliced into the text,
 * while row values travel as numbered parameters or as COPY data. Each key has a column in the
 * records table named by its serial, and callers must supply key values in the same order as the
 * serials they pass.
 */
#include "recmgr/server/server_catalog.h"

namespace recmgr::server_catalog {
namespace {

std::string Param(int number) {
  return "$" + std::to_string(number);
}

}  // namespace

// The quotes keep the name's case and let it hold characters a bare identifier cannot. A double
// quote inside it is not doubled, so `tableSet` must not contain one.
std::string Schema(std::string_view tableSet) {
  return "\"" + std::string(tableSet) + "\"";
}

std::string Table(std::string_view tableSet, std::string_view table) {
  return Schema(tableSet) + "." + std::string(table);
}

// The length of `duplicates` sets the number of keys, and serials start at 0: {false, true} gives
// a unique index for serial 0 and a plain one for serial 1. The result holds several statements,
// which PostgreSQL accepts only in a simple query without parameters. It adds no rows to the meta
// or keys tables.
std::string CreateFile(std::string_view tableSet, const std::vector<bool>& duplicates) {
  std::vector<int64_t> serials(duplicates.size());
  for (std::size_t k = 0; k < serials.size(); ++k) serials[k] = static_cast<int64_t>(k);
  std::string sql = CreateTables(tableSet, serials) + ";";
  for (std::size_t k = 0; k < duplicates.size(); ++k) {
    sql += CreateKeyIndex(tableSet, serials[k], duplicates[k], false) + ";";
  }
  return sql;
}

// CASCADE takes the tables and indexes along with the schema, and IF EXISTS makes a repeated drop
// succeed.
std::string DropFile(std::string_view tableSet) {
  return "DROP SCHEMA IF EXISTS " + Schema(tableSet) + " CASCADE";
}

std::string AllMeta(std::string_view tableSet) {
  return "SELECT name, value FROM " + Table(tableSet, catalog::kMetaTable);
}

std::string GetMeta(std::string_view tableSet) {
  return "SELECT value FROM " + Table(tableSet, catalog::kMetaTable) + " WHERE name = $1::text";
}

std::string PutMeta(std::string_view tableSet) {
  return "INSERT INTO " + Table(tableSet, catalog::kMetaTable) +
         "(name, value) VALUES ($1::text, $2::bytea)"
         " ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";
}

std::string DeleteMeta(std::string_view tableSet) {
  return "DELETE FROM " + Table(tableSet, catalog::kMetaTable) + " WHERE name = $1::text";
}

std::string AllKeys(std::string_view tableSet) {
  return "SELECT keyno, serial, supplemental FROM " + Table(tableSet, catalog::kKeysTable) +
         " ORDER BY keyno";
}

std::string InsertKey(std::string_view tableSet) {
  return "INSERT INTO " + Table(tableSet, catalog::kKeysTable) +
         "(keyno, serial, supplemental) VALUES ($1::int8, $2::int8, $3::int8)";
}

std::string DeleteKey(std::string_view tableSet) {
  return "DELETE FROM " + Table(tableSet, catalog::kKeysTable) + " WHERE keyno = $1::int8";
}

// $1 is the new number and $2 the old one. keyno is the primary key, so the new number must be
// free at that moment: after key 1 is deleted, move 2 to 1 first and then 3 to 2. The serial
// stays, so column and index names do not change.
std::string RenumberKey(std::string_view tableSet) {
  return "UPDATE " + Table(tableSet, catalog::kKeysTable) +
         " SET keyno = $1::int8 WHERE keyno = $2::int8";
}

// Parameters are the id, the data, one per serial, then the crc: with two serials the keys are $3
// and $4 and the crc is $5. A taken id or unique key value inserts zero rows instead of raising an
// error, which would abort the surrounding transaction; the caller has to look at the row count.
std::string InsertRecord(std::string_view tableSet, const std::vector<int64_t>& serials) {
  std::string columns = "id, data";
  std::string values = "$1::int8, $2::bytea";
  int parameter = 3;
  for (const int64_t serial : serials) {
    columns += ", " + catalog::KeyColumnName(serial);
    values += ", " + Param(parameter++) + "::bytea";
  }
  columns += ", crc";
  values += ", " + Param(parameter) + "::int8";
  return "INSERT INTO " + Table(tableSet, catalog::kRecordsTable) + "(" + columns + ") VALUES (" +
         values + ") ON CONFLICT DO NOTHING";
}

// Numbers its parameters as InsertRecord does. UPDATE has no ON CONFLICT, so clashes with other
// records are tested in the WHERE clause. Zero rows changed therefore means either that the id is
// missing or that a unique value is taken; RecordExists can tell them apart. `unique` needs an
// entry for each serial.
std::string UpdateRecord(std::string_view tableSet, const std::vector<int64_t>& serials,
                         const std::vector<bool>& unique) {
  const std::string records = Table(tableSet, catalog::kRecordsTable);
  std::string sql = "UPDATE " + records + " SET data = $2::bytea";
  std::string clash;
  int parameter = 3;
  for (std::size_t k = 0; k < serials.size(); ++k, ++parameter) {
    const std::string column = catalog::KeyColumnName(serials[k]);
    sql += ", " + column + " = " + Param(parameter) + "::bytea";
    // Only unique keys are compared. A NULL parameter never equals anything, so a record without a
    // value for the key clashes with none.
    if (unique[k]) {
      if (!clash.empty()) clash += " OR ";
      clash += "other." + column + " = " + Param(parameter) + "::bytea";
    }
  }
  sql += ", crc = " + Param(parameter) + "::int8 WHERE id = $1::int8";
  // Without a unique key the condition is left out, as empty parentheses would be a syntax error.
  // Excluding the record's own id lets it keep its present key values.
  if (!clash.empty()) {
    sql += " AND NOT EXISTS (SELECT 1 FROM " + records + " other WHERE other.id <> $1::int8 AND (" +
           clash + "))";
  }
  return sql;
}

// Turns "nothing changed" into an error, so statements sent together stop there: one changed row
// gives 1 / 1, none gives a division by zero. `change` must be an INSERT, UPDATE or DELETE without
// its own RETURNING or closing semicolon. It suits changes of a single row, since two rows give 1
// / 2 = 0 and no error.
std::string ChangedOrFail(std::string_view change) {
  return "WITH changed AS (" + std::string(change) +
         " RETURNING 1) SELECT 1 / count(*)::int4 FROM changed";
}

std::string RecordExists(std::string_view tableSet) {
  return "SELECT 1 FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE id = $1::int8";
}

std::string DeleteRecord(std::string_view tableSet) {
  return "DELETE FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE id = $1::int8";
}

std::string RecordById(std::string_view tableSet) {
  return "SELECT data, crc FROM " + Table(tableSet, catalog::kRecordsTable) +
         " WHERE id = $1::int8";
}

// max() over an empty table is NULL; coalesce makes that 0.
std::string MaxRecordId(std::string_view tableSet) {
  return "SELECT coalesce(max(id), 0) FROM " + Table(tableSet, catalog::kRecordsTable);
}

std::string CountRecords(std::string_view tableSet) {
  return "SELECT count(*) FROM " + Table(tableSet, catalog::kRecordsTable);
}

// For a unique key, counting the non-NULL values is enough. Otherwise a 12-byte column value is
// compared by its first 4 bytes, and greatest() keeps the length from going negative, which substr
// would reject.
std::string DistinctValues(std::string_view tableSet, int64_t serial, bool duplicates) {
  const std::string column = catalog::KeyColumnName(serial);
  const std::string records = Table(tableSet, catalog::kRecordsTable);
  if (!duplicates) return "SELECT count(" + column + ") FROM " + records;
  // The id suffix (8 bytes) makes every column unique: values are compared without it. A
  // DISTINCT below the count may hash; count(DISTINCT ...) always sorts.
  return "SELECT count(*) FROM (SELECT DISTINCT substr(" + column + ", 1, greatest(octet_length(" +
         column + ") - 8, 0)) FROM " + records + " WHERE " + column + " IS NOT NULL) AS v";
}

// Compares the whole stored value, so for a key with duplicates $1 must include the id suffix.
std::string KeyValueExists(std::string_view tableSet, int64_t serial) {
  return "SELECT 1 FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE " +
         catalog::KeyColumnName(serial) + " = $1::bytea";
}

// Binary COPY converts nothing: id and crc must arrive as 8-byte integers, in the column order
// given here. A duplicate fails the whole copy. FREEZE is accepted only if the table was created
// or truncated in the current transaction.
std::string CopyRecords(std::string_view tableSet, const std::vector<int64_t>& serials,
                        bool frozen) {
  std::string columns = "id, data";
  for (const int64_t serial : serials) columns += ", " + catalog::KeyColumnName(serial);
  return "COPY " + Table(tableSet, catalog::kRecordsTable) + "(" + columns +
         ", crc) FROM STDIN (FORMAT binary" + (frozen ? ", FREEZE)" : ")");
}

// The first and last scans take just the limit, as $1; the others take the bound as $1 and the
// limit as $2. Downward scans return the nearest record first.
std::string ScanKey(std::string_view tableSet, int64_t serial, catalog::KeyScan which,
                    const std::vector<int64_t>& serials) {
  using catalog::KeyScan;
  const std::string column = catalog::KeyColumnName(serial);
  std::string select = "SELECT id, data, crc";
  for (const int64_t each : serials) select += ", " + catalog::KeyColumnName(each);
  select += " FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE ";
  const std::string up = " ORDER BY " + column;
  const std::string down = " ORDER BY " + column + " DESC";
  switch (which) {
    // The NULL test is needed because descending order puts NULLs first, so the last scan would
    // otherwise start with records that have no key value. The comparisons below drop NULLs by
    // themselves.
    case KeyScan::kFirst:
      return select + column + " IS NOT NULL" + up + " LIMIT $1::int8";
    case KeyScan::kLast:
      return select + column + " IS NOT NULL" + down + " LIMIT $1::int8";
    case KeyScan::kAtLeast:
      return select + column + " >= $1::bytea" + up + " LIMIT $2::int8";
    case KeyScan::kAbove:
      return select + column + " > $1::bytea" + up + " LIMIT $2::int8";
    case KeyScan::kAtMost:
      return select + column + " <= $1::bytea" + down + " LIMIT $2::int8";
    case KeyScan::kBelow:
      return select + column + " < $1::bytea" + down + " LIMIT $2::int8";
  }
  return {};
}

std::string ScanIds(std::string_view tableSet, bool ascending, bool strict) {
  const std::string compare = ascending ? (strict ? " > " : " >= ") : (strict ? " < " : " <= ");
  return "SELECT id, data, crc FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE id" +
         compare + "$1::int8 ORDER BY id" + (ascending ? "" : " DESC") + " LIMIT $2::int8";
}

// Pass the last id of one chunk as the next $1: with a limit of 2, ids 3, 5, 9 come as 3 and 5,
// then 9. Rows deleted in between do not shift the position, as they would with OFFSET.
std::string RecordsInChunks(std::string_view tableSet) {
  return "SELECT id, data, crc FROM " + Table(tableSet, catalog::kRecordsTable) +
         " WHERE id > $1::int8 ORDER BY id LIMIT $2::int8";
}

std::string SetKeyColumn(std::string_view tableSet, int64_t serial) {
  return "UPDATE " + Table(tableSet, catalog::kRecordsTable) + " SET " +
         catalog::KeyColumnName(serial) + " = $2::bytea WHERE id = $1::int8";
}

// Existing records get NULL in the new column until SetKeyColumn fills them one by one.
std::string AddKeyColumn(std::string_view tableSet, int64_t serial) {
  return "ALTER TABLE " + Table(tableSet, catalog::kRecordsTable) + " ADD COLUMN " +
         catalog::KeyColumnName(serial) + " bytea";
}

std::string DropKeyColumn(std::string_view tableSet, int64_t serial) {
  return "ALTER TABLE " + Table(tableSet, catalog::kRecordsTable) + " DROP COLUMN " +
         catalog::KeyColumnName(serial);
}

// A unique index still admits many NULLs, so records without a key value can coexist. The index
// name carries no schema because PostgreSQL puts an index in its table's schema; DropKeyIndex has
// to name that schema.
std::string CreateKeyIndex(std::string_view tableSet, int64_t serial, bool duplicates,
                           bool ifMissing) {
  return std::string(duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ") +
         (ifMissing ? "IF NOT EXISTS " : "") + catalog::KeyIndexName(serial) + " ON " +
         Table(tableSet, catalog::kRecordsTable) + "(" + catalog::KeyColumnName(serial) + ")";
}

std::string DropKeyIndex(std::string_view tableSet, int64_t serial) {
  return "DROP INDEX IF EXISTS " + Schema(tableSet) + "." + catalog::KeyIndexName(serial);
}

std::string CountKeyEntries(std::string_view tableSet, int64_t serial) {
  return "SELECT count(*) FROM " + Table(tableSet, catalog::kRecordsTable) + " WHERE " +
         catalog::KeyColumnName(serial) + " IS NOT NULL";
}

// A cursor without WITH HOLD needs an open transaction and ends with it. The fixed name allows one
// such cursor at a time on a connection.
std::string DeclareRecordCursor(std::string_view tableSet, const std::vector<int64_t>& serials) {
  std::string sql = "DECLARE record_rows NO SCROLL CURSOR FOR SELECT id, data, crc";
  for (const int64_t serial : serials) sql += ", " + catalog::KeyColumnName(serial);
  return sql + " FROM " + Table(tableSet, catalog::kRecordsTable) + " ORDER BY id";
}

// Leaves out the last semicolon and the key indexes; CreateFile adds both. Key columns accept
// NULL. A column added later stands after crc, so statements must name their columns and not rely
// on table order.
std::string CreateTables(std::string_view tableSet, const std::vector<int64_t>& serials) {
  std::string sql = "CREATE SCHEMA " + Schema(tableSet) + ";";
  sql += "CREATE TABLE " + Table(tableSet, catalog::kMetaTable) +
         "(name text PRIMARY KEY, value bytea NOT NULL);";
  sql += "CREATE TABLE " + Table(tableSet, catalog::kKeysTable) +
         "(keyno int8 PRIMARY KEY, serial int8 NOT NULL UNIQUE,"
         " supplemental int8 NOT NULL DEFAULT 0);";
  sql += "CREATE TABLE " + Table(tableSet, catalog::kRecordsTable) +
         "(id int8 PRIMARY KEY, data bytea NOT NULL";
  for (const int64_t serial : serials) sql += ", " + catalog::KeyColumnName(serial) + " bytea";
  return sql + ", crc int8)";
}

}  // namespace recmgr::server_catalog
