// For end-to-end tests: scratch directories, programs run in them, and history files made and
// read through the library with our record manager installed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reform::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // The entry that `name` names regardless of case (the library upper-cases the names it
  // creates); the path as given when there is none.
  fs::path Find(const std::string& name) const;
  // Names of the entries, sorted.
  std::vector<std::string> Entries() const;

 private:
  fs::path path_;
};

struct ProgramResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `dir` and waits for it; standard input is empty.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& dir, const std::string& input = "");

// Runs `program` without arguments in `dir` as RunProgram does, but no file it writes may grow
// past `bytes`: such a write fails (EFBIG, SIGXFSZ ignored), as on a full disk.
ProgramResult RunWithFileSizeLimit(const std::string& program, const fs::path& dir,
                                   std::size_t bytes);

ProgramResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                                   const fs::path& dir, std::size_t bytes);

// Runs `program` as RunProgram does, so that file permissions hold for it: as root without the
// capabilities that pass over them (or as the user nobody where they cannot be given up),
// otherwise as the user running the tests.
ProgramResult RunUnprivileged(const std::string& program, const std::vector<std::string>& args,
                              const fs::path& dir, const std::string& input = "");

// Starts `program` in `dir` with standard output on a pipe; waits until at least `bytes` bytes
// arrived (or the program closed it), then kills it with SIGKILL and reaps it.
ProgramResult KillAfterOutput(const std::string& program, const fs::path& dir, std::size_t bytes);

// As KillAfterOutput, but sends `signal` and then reads the rest of the output until the program
// ends; standard error is kept.
ProgramResult SignalAfterOutput(const std::string& program, const fs::path& dir, std::size_t bytes,
                                int signal);

// Runs `program` with `args` in `dir` with standard error on a pseudo terminal, and standard
// output too when `stdoutToo` (else on a file); `err` holds everything the terminal received.
ProgramResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                            const fs::path& dir, bool stdoutToo, const std::string& input = "");

// A program left running in `dir` with its standard input on a pipe, standard output and error
// on files. Killed when still running at destruction.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& dir);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Waits, at most 10 s, until the program holds a file whose name ends in `suffix` open.
  bool WaitUntilItHolds(const std::string& suffix) const;
  // Writes `bytes` to its standard input, closes it and waits for the program to end.
  ProgramResult FinishInput(const std::string& bytes);

 private:
  ScratchDir io_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// Runs `program` in `dir` with standard output on a pipe whose reading end is already closed.
ProgramResult RunWithOutputClosed(const std::string& program, const fs::path& dir);

// The code lines (indented four blanks) of `guide` between the markers <!-- BEGIN --> and
// <!-- END -->, as a script that starts with `preamble`. Lines that set a variable in capitals
// (BIN=...) are the reader's own and left out: the preamble sets what the test needs. A line
// that changes directory is left out too (the script runs in the test's directory), unless
// `cdTo` is given: it then changes to `cdTo`, and the rest of its line stays. "exit 99" when a
// marker is missing.
std::string ScriptFromGuide(const fs::path& guide, const std::string& begin, const std::string& end,
                            const std::string& preamble, const fs::path& cdTo = {});

std::string ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::string& bytes);

using Record = std::vector<uint8_t>;

// A record of `length` bytes with `id` (blank-padded to six) at its start and bytes made from
// `seed` after it: zero bytes, blanks and extreme numbers among them.
Record MakeRecord(std::size_t length, const std::string& id, uint32_t seed);

// Creates a history file at `path` with the history file definition for records of
// `recLen` bytes and inserts `records` in the order given. With `duplicateIds`, key 0
// admits duplicates (a file no upgrade run would make, for staging refusals).
void MakeHistoryFile(const fs::path& path, int16_t recLen, const std::vector<Record>& records,
                     bool duplicateIds = false);

// Every record of the file in key-0 order, read through the library.
std::vector<Record> ReadHistoryFile(const fs::path& path, int16_t recLen);

// The record length and number of keys as the file's statistics give them.
struct FileShape {
  int recordLength = 0;
  int keys = 0;
  uint32_t records = 0;
};
FileShape StatFile(const fs::path& path);

}  // namespace reform::testing
