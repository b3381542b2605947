// The commands of rmutil. Each returns the exit code; failures that end a command are thrown as
// tools::ToolError.
#pragma once

#include <string>

namespace tools {

int StatFile(const std::string& file);
int SaveFile(const std::string& file);
int LoadFile(const std::string& file);
int CheckOneFile(const std::string& file);

}  // namespace tools
