// What messages to operators share: files named as they are spelled on disk, and commands that
// can be pasted into a shell as they stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reform {

// The file that `name` names (found regardless of case, relative to the working directory), as
// it is spelled on disk: "UPSHIST.DAT" for "UpsHist.dat". `name` itself when there is none.
std::string OnDiskName(std::string_view name);

// The record-manager file `name` with those of its companion files that are there, as spelled
// on disk; empty when the file is not there.
std::vector<std::string> WithCompanions(std::string_view name);

// Bytes as they read in a message: printable ASCII (a quote and a backslash escaped), others as
// \xNN, in double quotes.
std::string Quoted(std::string_view bytes);

// `word` as one word of a POSIX shell command: as it stands when that is safe, else in single
// quotes.
std::string ShellWord(std::string_view word);

// The command that puts the working directory back as it was before an upgrade run: the
// histtool beside the running program when there is one, else histtool on the search path.
std::string UndoCommand();
// `tool` (rmutil, histtool) with the full path of the one beside this program, ready to paste;
// the bare name when there is none.
std::string ToolCommand(std::string_view tool);

// "layout 2 (231-byte records)", or "records of 100 bytes, which is no history layout".
std::string DescribeRecords(std::size_t recordLength);

}  // namespace reform
