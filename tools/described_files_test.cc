// Files described and made again from their description, through the record manager: generated
// definitions, and the history file's descriptions shipped in the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "btrlib/btrlib.h"
#include "recmgr/resident.h"
#include "recmgr/testing/definition_builder.h"
#include "recmgr/testing/temp_dir.h"
#include "reform/history_definition.h"
#include "rmcall/btrv.h"
#include "rmcall/little_endian.h"
#include "tools/file_description.h"
#include "tools/rmutil_commands.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

using namespace rmcall::layout;

// Each test makes the record manager resident before its body runs, ahead of the first BTRV call,
// and has its own TempDir, so file names need only differ within one test.
class DescribedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { recmgr::MakeResident(); }
  recmgr::testing::TempDir dir_{"described-"};
};

// Makes one BTRV call and hands back only its status. The caller owns the position block, and
// calls that belong to the same open file must pass the same one. The length goes in as int16_t,
// so data has to stay under 32768 bytes.
int16_t Call(int16_t op, std::vector<uint8_t>& data, std::string key, int16_t keyNum,
             std::vector<uint8_t>& pos) {
  int16_t status = 0;
  auto length = static_cast<int16_t>(data.size());
  BTRV(op, status, rmcall::PosBlockView(pos.data(), rmcall::kPosBlockSize), data, length,
       rmcall::KeyOf(key), keyNum);
  return status;
}

// Creates `path` from `definition`, then adds `supplemental` keys; whether the record manager
// took all of it.
bool MakeFile(const std::string& path, std::vector<uint8_t> definition,
              std::vector<std::vector<uint8_t>> supplemental) {
  std::vector<uint8_t> pos(rmcall::kPosBlockSize, ' ');
  if (Call(rmcall::kOpCreate, definition, path, 0, pos) != 0) return false;
  std::vector<uint8_t> none;
  if (Call(rmcall::kOpOpen, none, path, 0, pos) != 0) return false;
  bool ok = true;
  // The short circuit stops at the first refused key; later ones are not tried.
  for (auto& key : supplemental) ok = ok && Call(rmcall::kOpAddIndex, key, path, 0, pos) == 0;
  // The close stands first in the expression so that it is made even when a supplemental key was
  // refused.
  return Call(rmcall::kOpClose, none, path, 0, pos) == 0 && ok;
}

// A definition close to what a site would have, with every kind of fact drawn at random (and so
// now and then one the record manager refuses).
struct Generator {
  std::mt19937 random;
  // Set by Definition before it calls Key, which draws lengths and positions within it.
  uint16_t recordLength = 0;

  // Gives 0 to n - 1. n must be at least 1: with 0 the bound would wrap round to the largest
  // uint32_t.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

  // Builds the entries of one key, with one to three segments. The key's own flags are drawn once
  // and go into every segment, since a description holds them on a single key line.
  std::vector<uint8_t> Key() {
    std::vector<uint8_t> out;
    const uint16_t keyFlags =
        static_cast<uint16_t>((Chance(50) ? kKeyDuplicates : 0) |
                              (Chance(50) ? kKeyModifiable : 0) | (Chance(20) ? kKeyNull : 0));
    const auto nullValue = static_cast<uint8_t>(Chance(50) ? ' ' : Below(256));
    const uint32_t segments = 1 + Below(3);
    for (uint32_t s = 0; s < segments; ++s) {
      uint16_t flags = keyFlags;
      uint8_t type = Chance(85) ? 0 : static_cast<uint8_t>(Below(256));
      uint16_t length = static_cast<uint16_t>(1 + Below(std::min<uint32_t>(recordLength, 40)));
      if (Chance(50)) {
        flags |= kKeyExtendedType;
        // 0 and 14 stand twice, so each is drawn two times in five and 1 only once in five.
        static constexpr uint8_t kTypes[] = {0, 1, 14, 0, 14};
        type = kTypes[Below(5)];
        if (type == 1) {
          // Integers come out 1, 2, 4 or 8 bytes long. Record lengths start at 4, so 4 fits
          // whenever 8 does not.
          length = static_cast<uint16_t>(1u << Below(4));
          if (length > recordLength) length = 4;
        }
      }
      const bool text = (flags & kKeyExtendedType) == 0 || type == 0;
      if (Chance(30)) flags |= kKeyDescending;
      if (text && Chance(20)) {
        flags |= kKeyCaseInsensitive;
      } else if (text && Chance(20)) {
        flags |= kKeyAltCollate;
      }
      if (s + 1 < segments) flags |= kKeySegmented;
      // Positions count from 1. With a 10-byte record and length 3, Below(8) gives 0 to 7, so
      // positions 1 to 8, and a segment at 8 ends on byte 10.
      const auto position = static_cast<uint16_t>(1 + Below(recordLength - length + 1));
      // A key with kKeyNull gets one null value for all its segments, which the parser also
      // demands; in other keys about half the segments draw their own.
      const uint8_t segmentNull =
          (keyFlags & kKeyNull) != 0 || Chance(50) ? nullValue : static_cast<uint8_t>(Below(256));
      recmgr::testing::DefinitionBuilder::AppendEntry(out, position, length, flags, type,
                                                      segmentNull);
    }
    return out;
  }

  void Definition(std::vector<uint8_t>& definition, std::vector<std::vector<uint8_t>>& added) {
    // Nine in ten records are 4 to 303 bytes long, the rest anything from 4 to 32767.
    recordLength = static_cast<uint16_t>(Chance(10) ? 4 + Below(32764) : 4 + Below(300));
    const uint32_t keys = 1 + Below(6);
    definition = recmgr::testing::DefinitionBuilder::Header(
        recordLength, static_cast<uint16_t>(512 * (1 + Below(8))), static_cast<uint16_t>(keys));
    rmcall::WriteLittle(definition, kFileFlagsAt, static_cast<uint16_t>(Below(65536)));
    rmcall::WriteLittle(definition, kPreallocPagesAt, static_cast<uint16_t>(Below(65536)));
    for (uint32_t k = 0; k < keys; ++k) {
      const std::vector<uint8_t> key = Key();
      definition.insert(definition.end(), key.begin(), key.end());
    }
    for (uint32_t s = Chance(60) ? 0 : 1 + Below(2); s > 0; --s) {
      for (std::size_t i = 0; i < kAltSeqSize; ++i) {
        definition.push_back(static_cast<uint8_t>(Below(256)));
      }
    }
    added.clear();
    for (uint32_t k = Chance(70) ? 0 : 1 + Below(2); k > 0; --k) added.push_back(Key());
  }
};

// Drops the two kinds of heading line, so that descriptions of two differently named files can be
// compared by their facts.
std::string WithoutHeading(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# The definition of") && !line.starts_with("# rmutil create")) {
      out += line + "\n";
    }
  }
  return out;
}

TEST_F(DescribedFilesTest, EveryDefinitionTheRecordManagerTakesIsDescribedAndMadeAgain) {
  // The seed is fixed so that runs repeat, but the draws of uniform_int_distribution may differ
  // between standard libraries, and with them the counts below.
  Generator generate{std::mt19937(20231)};
  int accepted = 0, withSupplemental = 0, withSequences = 0;
  constexpr int kDefinitions = 200;
  for (int i = 0; i < kDefinitions; ++i) {
    std::vector<uint8_t> definition;
    std::vector<std::vector<uint8_t>> added;
    generate.Definition(definition, added);
    const std::string a = dir_.File("a" + std::to_string(i) + ".dat");
    if (!MakeFile(a, definition, added)) continue;
    ++accepted;
    withSupplemental += added.empty() ? 0 : 1;
    // Key entries add whole multiples of kKeySegmentSize, so a remainder shows that sequences
    // follow. This counts on the header being such a multiple too.
    withSequences += definition.size() % kKeySegmentSize != 0 ? 1 : 0;

    const std::string text = DescriptionText(a, "");
    FileDescription parsed;
    DescriptionError error;
    // With no reader given, a `collating-sequence file` line would fail, so the sequences have to
    // come as hex.
    ASSERT_TRUE(ParseDescription(text, nullptr, parsed, error)) << error.Message() << "\n" << text;
    const std::string b = dir_.File("b" + std::to_string(i) + ".dat");
    ASSERT_NO_THROW(CreateDescribedFile(b, parsed, "the description")) << text;
    EXPECT_EQ(LibraryFile(b).statBytes(), LibraryFile(a).statBytes()) << text;
    EXPECT_EQ(WithoutHeading(DescriptionText(b, "")), WithoutHeading(text));
  }
  std::printf(
      "%d of %d generated definitions taken, described and made again (%d with "
      "supplemental keys, %d with collating sequences)\n",
      accepted, kDefinitions, withSupplemental, withSequences);
  // The generator reaches what it should: mostly accepted definitions, of every kind.
  EXPECT_GT(accepted, kDefinitions / 2);
  // About three in ten definitions get supplemental keys and four in ten get sequences, so with
  // more than 100 accepted both floors leave some room.
  EXPECT_GT(withSupplemental, 20);
  EXPECT_GT(withSequences, 20);
}

// The history file's descriptions in the tree describe exactly the definition the upgrade
// creates.
TEST_F(DescribedFilesTest, TheShippedHistoryDescriptionsAreTheUpgradesDefinition) {
  for (const int layout : {1, 2, 3}) {
    const int16_t recordLength = layout == 1 ? 229 : layout == 2 ? 231 : 241;
    std::string name = dir_.File("h" + std::to_string(layout) + ".dat");
    // BtrCreate is given only the name, so the spec has to be built before it for each layout.
    reform::BuildHistoryFileSpec(recordLength);
    BtrCreate(name);
    ASSERT_EQ(BtrStatus, 0);
    const std::string path = std::string(HISTORY_DESCRIPTIONS_DIR) + "/history-layout" +
                             std::to_string(layout) + ".desc";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string shipped((std::istreambuf_iterator<char>(in)), {});
    FileDescription fromShipped, fromFile;
    DescriptionError error;
    ASSERT_TRUE(ParseDescription(shipped, nullptr, fromShipped, error)) << error.Message();
    ASSERT_TRUE(
        ParseDescription(DescriptionText(dir_.File("h" + std::to_string(layout) + ".dat"), ""),
                         nullptr, fromFile, error))
        << error.Message();
    // The parsed facts are compared, not the text, so comments, spacing and the way a number is
    // written may differ.
    EXPECT_EQ(fromShipped, fromFile) << path;
  }
}

TEST_F(DescribedFilesTest, AnExistingFileIsNeverReplacedAndATooLargeOneNeverMade) {
  FileDescription d;
  DescriptionError error;
  ASSERT_TRUE(
      ParseDescription("record-length 10\npage-size 512\nkey 0\n  segment position 1 length 2\n",
                       nullptr, d, error));
  const std::string file = dir_.File("x.dat");
  CreateDescribedFile(file, d, "d");
  // A changed record length makes a replacement visible: the file must still report 10 afterwards.
  d.recordLength = 20;
  try {
    CreateDescribedFile(file, d, "d");
    ADD_FAILURE() << "replaced";
  } catch (const ToolError& e) {
    EXPECT_NE(e.message.find("already exists; nothing was created"), std::string::npos);
  }
  EXPECT_EQ(LibraryFile(file).stat().recordLength, 10);

  // More segments than a create's call can carry: refused before anything is made.
  std::string many = "record-length 300\npage-size 512\n";
  // 119 keys of 18 segments make 2142 entries. Each key is only 18 bytes long and lies within the
  // record, so the parser takes them all and the refusal has to come from CreateDescribedFile.
  for (int k = 0; k < 119; ++k) {
    many += "key " + std::to_string(k) + " duplicates\n";
    for (int s = 0; s < 18; ++s)
      many += "  segment position " + std::to_string(s + 1) + " length 1\n";
  }
  ASSERT_TRUE(ParseDescription(many, nullptr, d, error)) << error.Message();
  try {
    CreateDescribedFile(dir_.File("many.dat"), d, "many");
    ADD_FAILURE() << "made";
  } catch (const ToolError& e) {
    EXPECT_NE(e.message.find("more than the 32767 a create can carry"), std::string::npos)
        << e.message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("many.dat")));
}

}  // namespace
}  // namespace tools
