// The commands of rmutil. Each returns the exit code; failures that end a command are thrown as
// tools::ToolError.
#pragma once

#include <optional>
#include <string>

namespace tools {

// `json`: one JSON object on standard output in place of the text (docs/tools-json.md).
int StatFile(const std::string& file, bool json);
int SaveFile(const std::string& file);
int LoadFile(const std::string& file);
int CheckOneFile(const std::string& file, bool json);
// Removes a file no program has open: a local one with its companion files, a server file's
// tables and then its link (a link whose tables are already gone, too). `askOwner` reads the
// owner name from standard input, for a file that needs it for any access.
int RemoveOneFile(const std::string& file, bool askOwner);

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
