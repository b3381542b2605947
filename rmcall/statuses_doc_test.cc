// docs/statuses.md and RMCALL_STATUSES say the same: every row of the page's table is a status
// of the list, with its reading as the list spells it; every status of the list is on the page
// or on the page of its feature the page points to.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rmcall/status.h"

namespace rmcall {
namespace {

std::string ReadDoc(const std::string& name) {
  std::ifstream in(std::string(DOCS_DIR) + "/" + name);
  EXPECT_TRUE(in) << "docs/" << name << " cannot be read";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StatusesDocTest, EveryRowIsAStatusWithItsReading) {
  const std::string page = ReadDoc("statuses.md");
  // | 46 | access denied | a write through a handle ... |
  const std::regex row(R"(^\| *(-?[0-9]+) *\| *([^|]*[^| ]) *\|)");
  std::set<int> rows;
  std::istringstream lines(page);
  int previous = -1;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, row)) continue;
    const int number = std::stoi(match[1]);
    const std::string reading = match[2];
    const std::string_view listed = StatusReading(static_cast<int16_t>(number));
    EXPECT_FALSE(listed.empty()) << "docs/statuses.md has a row for " << number
                                 << ", which is no status of RMCALL_STATUSES (rmcall/status.h)";
    if (!listed.empty()) {
      EXPECT_EQ(reading, listed) << "docs/statuses.md: the reading of " << number
                                 << " is not the one RMCALL_STATUSES gives it; write it as \""
                                 << listed << "\"";
    }
    EXPECT_TRUE(rows.insert(number).second) << "docs/statuses.md: " << number << " twice";
    EXPECT_GT(number, previous) << "docs/statuses.md: " << number << " out of order";
    previous = number;
  }
  EXPECT_GE(rows.size(), 30u) << "the table of docs/statuses.md was not found";
}

TEST(StatusesDocTest, EveryStatusIsDescribedOnAPage) {
  const std::string pages = ReadDoc("statuses.md") + ReadDoc("locks-and-transactions.md") +
                            ReadDoc("owners.md") + ReadDoc("extended-operations.md") +
                            ReadDoc("library.md");
  const auto described = [&pages](int number) {
    const std::regex named("(^|[^0-9.])" + std::to_string(number) + "([^0-9]|$)");
    return std::regex_search(pages, named);
  };
#define RMCALL_EXPECT_DESCRIBED(name, number, reading)                             \
  EXPECT_TRUE(described(number)) << #name << " (" << number << ", \"" << reading   \
                                 << "\") is described on no page: add its row to " \
                                    "docs/statuses.md";
  RMCALL_STATUSES(RMCALL_EXPECT_DESCRIBED)
#undef RMCALL_EXPECT_DESCRIBED
}

}  // namespace
}  // namespace rmcall
