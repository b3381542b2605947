/*
 * Tests the link file's text format and its handling on disk. The format cases pass strings
 * straight to the parser, and the disk cases write and read real files in a temporary directory.
 * Both rest on kLink and kText, the same link as a struct and as literal text, so a change of
 * format has to change the two together.
 */
#include "recmgr/server/link_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "recmgr/testing/temp_dir.h"

namespace recmgr {
namespace {

// The address fields stand in the order host, port, dbname, user, matching the server line of
// kText.
const LinkFile kLink{{"db.example", "5433", "history", "clerk"}, "rm_0123456789abcdef"};
const std::string kText =
    "histreform server file 1\n"
    "server host=db.example port=5433 dbname=history user=clerk\n"
    "tables rm_0123456789abcdef\n";

// A view, not a copy: `text` must outlive the use of the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Both directions are held against the literal text, so a mistake made alike in writer and parser
// cannot cancel out.
TEST(LinkFileTest, TextRoundTrips) {
  EXPECT_EQ(LinkFileText(kLink), kText);
  LinkFile parsed;
  std::string why;
  ASSERT_EQ(ParseLinkFile(kText, parsed, why), kStatusOk) << why;
  EXPECT_EQ(parsed, kLink);
  EXPECT_TRUE(LooksLikeLinkFile(Bytes(kText)));
  EXPECT_TRUE(LooksLikeLinkFile(Bytes("histreform server file 2\n")));  // a later version
  EXPECT_FALSE(LooksLikeLinkFile(Bytes("histreform server")));          // shorter than the magic
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop after 15 characters.
  EXPECT_FALSE(LooksLikeLinkFile(Bytes(std::string_view("SQLite format 3\0 and more", 26))));
}

struct BadLink {
  const char* what;
  std::string text;
};

TEST(LinkFileTest, AnythingUnexpectedIsRefused) {
  const std::string magic = "histreform server file 1\n";
  const std::string server = "server host=h dbname=d\n";
  const std::string tables = "tables rm_0123456789abcdef\n";
  // Most cases bend one thing in an otherwise good text. The zero-byte case gives its length, 28,
  // so that the zero and the newline after it stay in the string; the name is then 20 characters
  // long and fails on length. The oversize case is refused for its size before any line is looked
  // at.
  const BadLink cases[] = {
      {"empty", ""},
      {"another version", "histreform server file 2\n" + server + tables},
      {"no magic", "server host=h dbname=d\n" + tables + magic},
      {"magic without its newline", "histreform server file 1"},
      {"a password", magic + "server host=h dbname=d password=p\n" + tables},
      {"an unknown keyword", magic + "server host=h dbname=d options=-c\n" + tables},
      {"a bad port", magic + "server host=h port=99999 dbname=d\n" + tables},
      {"lines swapped", magic + tables + server},
      {"a duplicate server line", magic + server + server + tables},
      {"a duplicate tables line", magic + server + tables + tables},
      {"missing tables line", magic + server},
      {"missing newline at the end", magic + server + "tables rm_0123456789abcdef"},
      {"trailing garbage", magic + server + tables + "x"},
      {"a trailing empty line", magic + server + tables + "\n"},
      {"carriage returns", "histreform server file 1\r\nserver host=h dbname=d\r\n" + tables},
      {"upper-case hex", magic + server + "tables rm_0123456789ABCDEF\n"},
      {"short table set", magic + server + "tables rm_0123456789abcde\n"},
      {"table set that is SQL", magic + server + "tables rm_0; drop table x\n"},
      {"table set prefix", magic + server + "tables xx_0123456789abcdef\n"},
      {"two blanks", magic + server + "tables  rm_0123456789abcdef\n"},
      {"binary bytes", magic + "server host=h\xff dbname=d\n" + tables},
      {"a zero byte", magic + server + std::string("tables rm_0123456789abcdef\0\n", 28)},
      {"oversize", magic + server + tables + std::string(kMaxLinkFileSize, '\n')},
  };
  for (const BadLink& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand so that the last check can show that a refusal leaves the output
    // untouched.
    LinkFile parsed{{"kept", "1", "kept", ""}, "kept"};
    std::string why;
    EXPECT_EQ(ParseLinkFile(c.text, parsed, why), kStatusNotOurFile);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(parsed.tableSet, "kept");
  }
}

TEST(LinkFileTest, TableSetNamesAreFreshAndValid) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> name = NewTableSetName();
    ASSERT_TRUE(name);
    EXPECT_TRUE(ValidTableSet(*name)) << *name;
    names.insert(*name);
  }
  // With 64 random bits per name, a repeat among 100 is practically impossible, so a smaller set
  // means the names are not random.
  EXPECT_EQ(names.size(), 100u);
}

TEST(LinkFileTest, WrittenAndReadFromDisk) {
  testing::TempDir dir;
  const std::string path = dir.File("UPSHIST.DAT");
  LinkFile read;
  std::string why;
  // Nothing has been created yet, so this must be 12 and not the I/O status.
  EXPECT_EQ(ReadLinkFile(path, read, &why), kStatusFileNotFound);

  { std::ofstream(path) << "an older file in the way"; }
  ASSERT_EQ(WriteLinkFile(path, kLink), kStatusOk);
  ASSERT_EQ(ReadLinkFile(path, read, &why), kStatusOk) << why;
  EXPECT_EQ(read, kLink);
  // Only the link is left: the new text went in under another name and was renamed over.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // The parent directory does not exist, so the temporary file cannot even be created.
  EXPECT_EQ(WriteLinkFile(dir.File("NO/SUCH/DIR.DAT"), kLink), kStatusCreateIoError);
}

TEST(LinkFileTest, ReadingRefusesWhatIsNotALinkFile) {
  testing::TempDir dir;
  LinkFile read;
  std::string why;

  const std::string oversize = dir.File("BIG.DAT");
  { std::ofstream(oversize) << kText << std::string(kMaxLinkFileSize, 'x'); }
  EXPECT_EQ(ReadLinkFile(oversize, read, &why), kStatusNotOurFile);
  // The reason is checked too, because the trailing text alone would earn the same status from the
  // parser.
  EXPECT_NE(why.find("too long"), std::string::npos) << why;

  const std::string directory = dir.File("DIR.DAT");
  std::filesystem::create_directory(directory);
  // A directory can be opened for reading, so it is the file type check after the open that
  // refuses it.
  EXPECT_EQ(ReadLinkFile(directory, read, &why), kStatusNotOurFile);

  // A pipe in a link's place is refused at once rather than waited on.
  const std::string pipe = dir.File("PIPE.DAT");
  // Nobody ever opens the writing end, so a blocking open would hang the test rather than fail it.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(ReadLinkFile(pipe, read, &why), kStatusNotOurFile);

  const std::string truncated = dir.File("CUT.DAT");
  { std::ofstream(truncated) << kText.substr(0, kText.size() - 1); }
  // Only the final newline is missing, as in a file cut short by one byte; the table set name
  // itself is whole, yet the link is refused.
  EXPECT_EQ(ReadLinkFile(truncated, read, &why), kStatusNotOurFile);
}

}  // namespace
}  // namespace recmgr
