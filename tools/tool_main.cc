#include "tools/tool_main.h"

#include <cstdio>
#include <exception>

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

int RunCommand(const char* program, const std::function<int()>& command) {
  try {
    const int code = command();
    std::fflush(stdout);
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
