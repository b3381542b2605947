#include "tools/tool_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "histreform_version.h"

#include "tools/tool_support.h"

namespace tools {
namespace {

int Failure(const char* program, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return kExitFailure;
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
  return kExitOk;
}

int RunCommand(const char* program, const std::function<int()>& command) {
  try {
    const int code = command();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      return Failure(program, std::string("writing standard output failed: ") +
                                  std::strerror(errno != 0 ? errno : EIO));
    }
    return code;
  } catch (const UsageError& error) {
    return UsageFailure(program, error.message);
  } catch (const ToolError& error) {
    return Failure(program, error.message);
  } catch (const std::exception& error) {
    return Failure(program, error.what());
  }
}

}  // namespace tools
