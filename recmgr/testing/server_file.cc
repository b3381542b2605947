#include "recmgr/testing/server_file.h"

#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_store.h"
#include "recmgr/store/stores.h"

namespace recmgr::testing {
namespace {

// Every relation of the table set's schema, each counted once with its indexes and out-of-line
// values: tables only (an index or a toast table is part of its table's total).
constexpr const char* kSchemaBytes =
    "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0)::int8 FROM pg_class c"
    " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'r'";

}  // namespace

bool IsServerLink(const std::string& path) {
  return LinkOf(path).has_value();
}

std::optional<uint64_t> ServerFileBytes(const std::string& path, std::string& why) {
  const std::optional<LinkFile> link = LinkOf(path);
  if (!link) {
    why = path + " is not a server file's link";
    return std::nullopt;
  }
  PgConnection db;
  if (db.Connect(link->server) != kStatusOk) {
    why = db.lastError();
    return std::nullopt;
  }
  const PgParam params[] = {PgParam::Text(link->tableSet)};
  const PgResult result = db.Exec(kSchemaBytes, params);
  const std::optional<int64_t> bytes = result.int64(0, 0);
  if (!result.ok() || !bytes) {
    why = db.lastError();
    return std::nullopt;
  }
  return static_cast<uint64_t>(*bytes);
}

bool DropServerTables(const std::string& path) {
  const std::optional<LinkFile> link = LinkOf(path);
  return link && DropServerFile(*link);
}

}  // namespace recmgr::testing
