/*
 * Turns what a command-line tool does into its messages and its exit code. A command runs inside
 * RunCommand, which catches what it throws and prints it on standard error behind the program's
 * name. Success counts only after standard output has been flushed without an error, and the
 * version and help texts are held to the same rule. Usage failures get their own exit code and a
 * hint at --help.
 */
#include "tools/tool_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "histreform_version.h"

#include "tools/tool_support.h"

namespace tools {
namespace {

// Flushes first, so that output already printed comes ahead of the message when both streams go to
// one place.
int Failure(const char* program, const std::string& message, int code) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return code;
}

// Flushes standard output; false when any write to it failed.
bool OutputWritten() {
  // Cleared so that a value found afterwards comes from this flush. ferror also catches a write
  // that failed earlier.
  errno = 0;
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

std::string WriteFailure() {
  // After an earlier failure errno may be 0 here; EIO then stands in, so the message does not end
  // in "Success".
  return std::string("writing standard output failed: ") + std::strerror(errno != 0 ? errno : EIO);
}

}  // namespace

int UsageFailure(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
  return kExitUsage;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool AsksForVersion(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "--version";
}

int PrintVersion(const char* program) {
  std::printf("%s (histreform) %s\n", program, HISTREFORM_VERSION);
  return OutputWritten() ? kExitOk : Failure(program, WriteFailure(), kExitFailure);
}

int PrintHelp(const char* program, const char* text) {
  // A text longer than the stream's buffer is written in part by fputs itself: its failure
  // carries the reason, which a later flush no longer knows.
  errno = 0;
  if (std::fputs(text, stdout) == EOF) return Failure(program, WriteFailure(), kExitFailure);
  return OutputWritten() ? kExitOk : Failure(program, WriteFailure(), kExitFailure);
}

int RunCommand(const char* program, const std::function<int()>& command, int troubleCode) {
  try {
    const int code = command();
    // A failed write overrides the command's own code: a save to a full disk must not end as done.
    if (!OutputWritten()) return Failure(program, WriteFailure(), troubleCode);
    return code;
  } catch (const UsageError& error) {
    return UsageFailure(program, error.message);
  } catch (const ToolError& error) {
    return Failure(program, error.message, troubleCode);
  } catch (const std::exception& error) {
    return Failure(program, error.what(), troubleCode);
  }
}

}  // namespace tools
