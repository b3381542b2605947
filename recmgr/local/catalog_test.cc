// docs/file-format.md against the catalog: the page names every table, column and meta row the
// record manager uses, no meta row it does not, and shows the statements that make a file.
#include "recmgr/local/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace recmgr::catalog {
namespace {

std::string Page() {
  std::ifstream in(FILE_FORMAT_DOC);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs of white space folded to one blank, so that a statement wrapped on the page compares.
std::string Folded(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The backquoted words of the page's paragraph that starts with `start`, up to the next item.
std::set<std::string> QuotedIn(const std::string& page, const std::string& start) {
  const std::size_t from = page.find(start);
  if (from == std::string::npos) return {};
  const std::size_t to = page.find("\n- ", from + start.size());
  const std::string item = page.substr(from + start.size(), to - from - start.size());
  std::set<std::string> words;
  const std::regex quoted("`([a-z_]+)`");
  for (auto it = std::sregex_iterator(item.begin(), item.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    words.insert((*it)[1]);
  }
  return words;
}

TEST(FileFormatPage, NamesEveryTableColumnAndMetaRow) {
  const std::string page = Page();
  ASSERT_FALSE(page.empty()) << FILE_FORMAT_DOC;
  for (const std::string_view table : {kMetaTable, kKeysTable, kRecordsTable}) {
    EXPECT_NE(page.find("`" + std::string(table) + "`"), std::string::npos) << table;
  }
  for (const auto& columns :
       {std::vector<std::string_view>(kMetaColumns.begin(), kMetaColumns.end()),
        std::vector<std::string_view>(kKeysColumns.begin(), kKeysColumns.end()),
        std::vector<std::string_view>(kRecordsColumns.begin(), kRecordsColumns.end())}) {
    for (const std::string_view column : columns) {
      EXPECT_NE(page.find(std::string(column) + " "), std::string::npos) << column;
    }
  }
  const std::set<std::string> catalogued(kMetaNames.begin(), kMetaNames.end());
  EXPECT_EQ(QuotedIn(page, "- `meta` holds"), catalogued);
}

TEST(FileFormatPage, ShowsTheStatementsThatMakeAFile) {
  const std::string page = Folded(Page());
  EXPECT_NE(page.find(Folded(kCreateMetaTable)), std::string::npos);
  EXPECT_NE(page.find(Folded(kCreateKeysTable)), std::string::npos);
  // The page shows two key columns and then "...".
  std::string records = CreateRecordsTable({0, 1});
  records.pop_back();
  EXPECT_NE(page.find(records + ", ...)"), std::string::npos) << records;
  EXPECT_NE(page.find(CreateKeyIndex(0, false)), std::string::npos);
  EXPECT_NE(page.find(CreateKeyIndex(1, true)), std::string::npos);
}

}  // namespace
}  // namespace recmgr::catalog
