/*
 * Pins the bytes that the definition builders leave in SpecBuffer, by comparing the buffer with
 * bytes spelled out in hexadecimal. A file spec starts the buffer over with a 16-byte header and
 * the entry of the first key segment; further segments add 16 bytes and a collating sequence 265
 * bytes at the end. The buffer outlives the calls, so their order decides the result, and the
 * fixture's reset gives every test an empty one to start from. Failing calls are checked for the
 * error raised and for what stays in the buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "btrlib/internal/private_state.h"
#include "btrlib/library_test_fixture.h"

namespace {

using btrlib::detail::Private;

// "F1 00 04" -> the three bytes.
std::string Hex(const std::string& text) {
  // Blanks between pairs are optional, so literals joined without one still read correctly. Digits
  // must come in pairs: a lone digit before a blank would count as a byte of its own.
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    // Together with the loop's own increment this passes both digits of the pair.
    ++i;
  }
  return bytes;
}

class DefinitionTest : public LibraryTest {
 protected:
  // A reference to the live buffer: a test that compares before and after has to copy it into a
  // string first.
  static const std::string& Spec() { return Private().SpecBuffer; }
};

TEST_F(DefinitionTest, BuildsTheHistoryFileDefinitionByteForByte) {
  // The last four arguments are the first key segment, so this call alone gives 32 bytes and the
  // four segments below bring it to 96. Words go low byte first: 241 is F1 00 and 1024 is 00 04.
  BtrFileSpec(241, 1024, 5, 0, 0, 1, 6, 2, 0);
  BtrAddKeySeg(7, 30, 3, 0);
  BtrAddKeySeg(37, 30, 3, 0);
  // 259 is 0x0103 and shows as 03 01 at offset 4 of the entry; 14 lands at offset 10.
  BtrAddKeySeg(222, 4, 259, 14);
  BtrAddKeySeg(226, 4, 259, 14);
  EXPECT_EQ(Spec(), Hex("F1 00 00 04 05 00 00 00 00 00 00 00 00 00 00 00"
                        "01 00 06 00 02 00 00 00 00 00 00 00 00 00 00 00"
                        "07 00 1E 00 03 00 00 00 00 00 00 00 00 00 00 00"
                        "25 00 1E 00 03 00 00 00 00 00 00 00 00 00 00 00"
                        "DE 00 04 00 03 01 00 00 00 00 0E 00 00 00 00 00"
                        "E2 00 04 00 03 01 00 00 00 00 0E 00 00 00 00 00"));
}

TEST_F(DefinitionTest, StoresEveryWordAsItsTwosComplementPattern) {
  // Distinct extremes show where each word lands: in the header, -32768 (00 80) sits at offset 10
  // and 258 (02 01) at offset 14, with zeros between and before them.
  BtrFileSpec(-1, -512, 32767, -32768, 258, -2, 1, -32768, 0x200E);
  EXPECT_EQ(Spec(), Hex("FF FF 00 FE FF 7F 00 00 00 00 00 80 00 00 02 01"
                        "FE FF 01 00 00 80 00 00 00 00 0E 20 00 00 00 00"));
}

TEST_F(DefinitionTest, TypeAndNullWordSplitsIntoTypeThenNullByte) {
  struct Case {
    int16_t typeAndNull;
    std::string bytes10and11;
  };
  // The low byte comes first: 0x200E gives 0E, then 20. With -1 both bytes are FF.
  const Case cases[] = {
      {0x200E, Hex("0E 20")}, {14, Hex("0E 00")}, {-1, Hex("FF FF")}, {0x0100, Hex("00 01")}};
  for (const Case& c : cases) {
    // Emptied so that the entry is the whole buffer and offsets 10 and 11 are counted from its
    // start.
    Private().SpecBuffer.clear();
    BtrAddKeySeg(1, 2, 3, c.typeAndNull);
    ASSERT_EQ(Spec().size(), 16u);
    EXPECT_EQ(Spec().substr(10, 2), c.bytes10and11) << c.typeAndNull;
  }
}

TEST_F(DefinitionTest, ExFormsTakeTypeAndNullAsSeparateBytes) {
  // 14 and 32 given apart produce the same 0E 20 as the single word 0x200E.
  BtrFileSpecEx(100, 512, 1, 0, 0, 1, 4, 0x100, 14, 32);
  BtrAddKeySegEx(5, 2, 0, 0, 255);
  EXPECT_EQ(Spec(), Hex("64 00 00 02 01 00 00 00 00 00 00 00 00 00 00 00"
                        "01 00 04 00 00 01 00 00 00 00 0E 20 00 00 00 00"
                        "05 00 02 00 00 00 00 00 00 00 00 FF 00 00 00 00"));
}

TEST_F(DefinitionTest, ExFormsRefuseByteValuesOutsideTheByteRange) {
  struct Case {
    int16_t extType, nullValue;
  };
  // 256 and -1 lie just outside 0 to 255, tried on each argument alone; the last pair has both out
  // of range.
  const Case cases[] = {{256, 0}, {-1, 0}, {0, 256}, {0, -1}, {-32768, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extType << "/" << c.nullValue);
    // Starts the buffer over, so nothing from the previous case is carried into `before`.
    BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0, 0);
    const std::string before = Spec();
    try {
      BtrAddKeySegEx(1, 2, 0, c.extType, c.nullValue);
      ADD_FAILURE() << "no error";
    } catch (const btrlib::RuntimeEnvironmentError& e) {
      EXPECT_STREQ(e.what(), "Illegal function call");
    }
    EXPECT_EQ(Spec(), before) << "a segment stopped by the error adds nothing";

    // The header is in place before the segment is refused, so the old 32 bytes are gone and 16
    // remain.
    EXPECT_THROW(BtrFileSpecEx(10, 512, 1, 0, 0, 1, 2, 0, c.extType, c.nullValue),
                 btrlib::RuntimeEnvironmentError);
    EXPECT_EQ(Spec(), Hex("0A 00 00 02 01 00 00 00 00 00 00 00 00 00 00 00"))
        << "the new header alone stays";
  }
}

TEST_F(DefinitionTest, FileSpecStartsAfreshAndKeySegmentsAppendToAnything) {
  BtrAddKeySeg(1, 2, 0, 0);
  EXPECT_EQ(Spec().size(), 16u) << "an entry alone, without a header";
  BtrFileSpec(10, 512, 2, 0, 0, 1, 2, 0, 0);
  BtrAddKeySeg(3, 2, 0, 0);
  Private().SpecBuffer += std::string(265, 'q');  // as a collating sequence would
  // The 313 bytes gathered so far (32 + 16 + 265) give way to 32 new ones.
  BtrFileSpec(20, 512, 1, 0, 0, 1, 2, 0, 0);
  EXPECT_EQ(Spec(), Hex("14 00 00 02 01 00 00 00 00 00 00 00 00 00 00 00"
                        "01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

// Gives each test a directory of its own, named after the process and the test so that parallel
// runs do not share files, and removes it with its content afterwards.
class AltSeqTest : public DefinitionTest {
 protected:
  AltSeqTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("altseq_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~AltSeqTest() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string Pattern(std::size_t n) {
    std::string bytes;
    // Runs 1, 8, 15 and so on, repeating only after 256 bytes, so a copy that starts a few bytes
    // off does not match.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 7 + 1));
    return bytes;
  }

  std::filesystem::path dir_;
};

TEST_F(AltSeqTest, AppendsTheFirst265BytesOfTheFile) {
  const std::string longer = Pattern(600);
  const std::string path = WriteFile("upper.alt", longer);
  BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0x20, 0);
  BtrAddAltSeq(path);
  BtrAddAltSeq(WriteFile("exact.alt", longer.substr(0, 265)));
  // 32 bytes of header and first segment, then two sequences: 562 in all. The 335 surplus bytes of
  // the longer file are left out.
  ASSERT_EQ(Spec().size(), 32u + 2 * 265);
  EXPECT_EQ(Spec().substr(32, 265), longer.substr(0, 265));
  EXPECT_EQ(Spec().substr(32 + 265), longer.substr(0, 265));
}

TEST_F(AltSeqTest, OpensTheNameExactlyAsGiven) {
  const std::string path = WriteFile("lower.alt", Pattern(265));
  EXPECT_NO_THROW(BtrAddAltSeq(path));
  // A normalised name (upper-cased, closing blank) would be another file.
  std::string normalised = path;
  btrlib::detail::Normalise(normalised);
  EXPECT_THROW(BtrAddAltSeq(normalised), btrlib::RuntimeEnvironmentError);
  EXPECT_THROW(BtrAddAltSeq(path + " "), btrlib::RuntimeEnvironmentError);
}

TEST_F(AltSeqTest, FileErrorsAreRaisedAndKeepTheDefinition) {
  struct Case {
    const char* what;
    std::string path;
    std::string message;
  };
  // 264 is one byte short of a full sequence. The file z.alt does exist with enough bytes, so only
  // the zero byte in the name can make that case fail.
  const Case cases[] = {
      {"missing", (dir_ / "missing.alt").string(), "File not found"},
      {"264 bytes", WriteFile("short.alt", Pattern(264)), "Input past end"},
      {"empty", WriteFile("empty.alt", ""), "Input past end"},
      {"a zero byte in the name", WriteFile("z.alt", Pattern(265)) + std::string(1, '\0') + "x",
       "Bad file name"},
      {"a directory", dir_.string(), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0, 0);
    const std::string before = Spec();
    try {
      BtrAddAltSeq(c.path);
      ADD_FAILURE() << "no error";
    } catch (const btrlib::RuntimeEnvironmentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(Spec(), before);
  }
}

TEST_F(DefinitionTest, NoneOfTheBuildersCallsOrSetsTheStatus) {
  // A value that no builder is expected to store, so a write to the status would show.
  BtrStatus = 77;
  BtrFileSpec(10, 512, 1, 0, 0, 1, 2, 0, 0);
  BtrFileSpecEx(10, 512, 1, 0, 0, 1, 2, 0, 1, 2);
  BtrAddKeySeg(1, 2, 0, 0);
  BtrAddKeySegEx(1, 2, 0, 1, 2);
  EXPECT_EQ(BtrStatus, 77);
  EXPECT_TRUE(rm.calls().empty());
}

}  // namespace
