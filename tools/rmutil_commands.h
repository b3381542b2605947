// The commands of rmutil. Each returns the exit code; failures that end a command are thrown as
// tools::ToolError.
#pragma once

#include <optional>
#include <string>

#include "tools/file_description.h"

namespace tools {

// `json`: one JSON object on standard output in place of the text (docs/tools-json.md).
int StatFile(const std::string& file, bool json);
// How save writes records and load reads them: raw fixed-length bytes, or the counted format
// (tools/counted_records.h).
enum class RecordFormat { kRaw, kCounted };
// `endMark`: the counted format's end-of-file byte after the last record.
int SaveFile(const std::string& file, RecordFormat format, bool endMark);
int LoadFile(const std::string& file, RecordFormat format);

// The file's definition as a description on standard output (tools/file_description.h).
// `askOwner` reads the owner name from standard input, for a file that needs it for any access.
int DescribeFile(const std::string& file, bool askOwner);
// A new, empty FILE made from the description in `descriptionFile` ("-": standard input).
// Refused when FILE exists; a create that fails part way leaves no FILE.
int CreateFromDescription(const std::string& file, const std::string& descriptionFile);
// The two halves of them: the description of a file opened with `owner` (empty for none), and
// a new FILE made from a description read from `shown`. Throw ToolError.
std::string DescriptionText(const std::string& file, const std::string& owner);
void CreateDescribedFile(const std::string& file, const FileDescription& description,
                         const std::string& shown);
int CheckOneFile(const std::string& file, bool json);
// Removes a file no program has open: a local one with its companion files, a server file's
// tables and then its link (a link whose tables are already gone, too). `askOwner` reads the
// owner name from standard input, for a file that needs it for any access.
int RemoveOneFile(const std::string& file, bool askOwner);

// Prints what in the setup of the server `server` names (else the one RECMGR_SERVER names)
// breaks the trust model: 0 when nothing does, 1 when something does or it cannot be reached.
int CheckServerSetup(const std::optional<std::string>& server);

// rmutil server-tables: the table sets on a server (`server`, else RECMGR_SERVER) with the links
// under `tree` that name them, as text or one JSON object; with `remove`, that orphan dropped.
struct ServerTablesRequest {
  std::optional<std::string> server;
  std::string tree;
  std::optional<std::string> remove;
  bool json = false;
};
int ServerTables(const ServerTablesRequest& request);

// Where `rmutil copy` puts the new file, and whether it may replace one.
struct CopyTarget {
  std::optional<std::string> server;  // --server TEXT
  bool local = false;                 // --local
  bool replace = false;               // --replace
  bool askOwner = false;              // --owner: SRC's owner name from standard input
};
int CopyOneFile(const std::string& source, const std::string& destination,
                const CopyTarget& target);

}  // namespace tools
