// The commands of histtool. Each returns the exit code; failures that end a command are thrown
// as tools::ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

int GenerateHistoryFile(int layout, uint64_t records, uint64_t seed, const std::string& file);
// `limit` < 0: every record; `from`, when given, the identifier to start at (the first record
// whose identifier is it or sorts after it).
int ShowHistoryFile(const std::string& file, long limit, const std::optional<std::string>& from);
// What verify prints: the verdict line, nothing (-q: the exit code says it), or one JSON object.
enum class VerifyOutput { kText, kQuiet, kJson };
// Exit code 0 when NEW is the upgrade of OLD, 1 when it differs, 2 when either cannot be read.
int VerifyUpgrade(const std::string& oldFile, const std::string& newFile, VerifyOutput output);
// `dir` empty: the working directory.
int UndoUpgrade(const std::string& dir);

}  // namespace tools
