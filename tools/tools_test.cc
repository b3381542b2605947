/*
 * These tests pin the exact output of the tools' shared helpers: JSON text, generated history
 * records, fixed-point and quoted text, file statistics, number arguments and exit codes. Most
 * feed a helper literal input and compare the whole result, so a change of one byte in a format
 * shows up here. The sample tests instead call a generator twice with equal arguments and once
 * with a different one, to show that output depends on the arguments alone. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "tools/history_sample.h"
#include "tools/json_output.h"
#include "tools/record_format.h"
#include "tools/tool_main.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

// A name may hold any bytes: valid UTF-8 passes, anything else becomes U+FFFD, and nothing can
// end the string early or break the line.
TEST(JsonStringTest, AnyBytesMakeOneValidString) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"UpsHist.dat", R"("UpsHist.dat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\x7f", R"("line\u000abreak\u0009tab\u007f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},                // ends inside a sequence
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
  JsonObject object;
  // Members must come out in the order of these calls, so the serializer may not sort them.
  object.Text("a", "x").Number("n", 7).Flag("f", false).Null("z").Texts("t", {"p", "q"});
  object.Objects("o", {JsonObject().Number("k", 1), JsonObject()});
  EXPECT_EQ(object.Serialized(),
            R"({"a":"x","n":7,"f":false,"z":null,"t":["p","q"],"o":[{"k":1},{}]})");
}

TEST(HistorySampleTest, RecordsAreReproducibleWithUniqueBlankPaddedIdentifiers) {
  std::set<std::string> ids;
  // Both flags are gathered over the whole loop: at least one of the 5000 records must have an
  // identifier ending in a blank, and at least one the smallest 64-bit value.
  bool shortId = false, extreme = false;
  for (uint64_t i = 0; i < 5000; ++i) {
    const std::vector<uint8_t> record = SampleRecord(1, 7, i);
    // A fatal check, because the fixed offsets read below need the full record.
    ASSERT_EQ(record.size(), 229u);
    EXPECT_EQ(record, SampleRecord(1, 7, i));
    const std::string id(record.begin(), record.begin() + 6);
    EXPECT_TRUE(ids.insert(id).second) << id;
    shortId |= id.back() == ' ';
    int64_t fixed1;
    // Offset 159 is not a multiple of 8, so the value is copied out rather than read through a
    // cast pointer.
    std::memcpy(&fixed1, record.data() + 159, 8);
    extreme |= fixed1 == std::numeric_limits<int64_t>::min();
  }
  EXPECT_TRUE(shortId);
  EXPECT_TRUE(extreme);
  EXPECT_NE(SampleRecord(1, 7, 3), SampleRecord(1, 8, 3));
  // The layouts share their first bytes.
  const std::vector<uint8_t> v3 = SampleRecord(3, 7, 11);
  ASSERT_EQ(v3.size(), 241u);
  // Layout 2 is 231 bytes long and must equal the first 231 of layout 3's 241.
  EXPECT_EQ(SampleRecord(2, 7, 11), std::vector<uint8_t>(v3.begin(), v3.begin() + 231));
}

TEST(HistorySampleTest, OrderIsASeededPermutation) {
  const std::vector<uint64_t> order = SampleOrder(1000, 3);
  EXPECT_EQ(order, SampleOrder(1000, 3));
  // A set drops duplicates, so a size of 1000 means that many different values.
  EXPECT_EQ(std::set<uint64_t>(order.begin(), order.end()).size(), 1000u);
  EXPECT_NE(order, SampleOrder(1000, 4));
}

TEST(RecordFormatTest, FixedPointWithFourDecimals) {
  // The raw value counts ten-thousandths: 12345678 is 1234.5678. For -5 the sign must survive a
  // whole part of zero, and the minimum has no positive counterpart in int64_t, so simply negating
  // it would overflow.
  const struct {
    int64_t raw;
    const char* text;
  } cases[] = {
      {0, "0.0000"},
      {5, "0.0005"},
      {-5, "-0.0005"},
      {12345678, "1234.5678"},
      {-10000, "-1.0000"},
      {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.raw), c.text) << c.raw;
  // The length 6 covers A, B, the zero byte, the quote, 0x7F and the trailing blank, which must be
  // kept.
  EXPECT_EQ(Quoted(std::string("AB\0\"\x7f ", 6)), "\"AB\\x00\\\"\\x7F \"");
}

TEST(ToolSupportTest, StatisticsParseKeysAndTheirSegments) {
  // A 16-byte header and three 16-byte entries, one per segment. Numbers are stored low byte
  // first: 0x10, 0x27 is 0x2710, or 10000.
  std::vector<uint8_t> bytes(16 + 3 * 16, 0);
  bytes[0] = 229;  // record length
  bytes[2] = 0;
  bytes[3] = 4;  // page size 1024
  bytes[4] = 2;  // two keys
  bytes[6] = 0x10;
  bytes[7] = 0x27;  // 10 000 records
  // Key 0: two segments chained by 0x0010.
  bytes[16] = 1;
  bytes[18] = 6;
  // Bit 0x10 is set in 0x12, so the next entry continues this key; 0x02 at byte 36 lacks it and
  // ends the key. That is how three entries make two keys.
  bytes[20] = 0x12;
  bytes[22] = 9;
  bytes[32] = 7;
  bytes[34] = 4;
  bytes[36] = 0x02;
  // Key 1: one unsigned-binary segment.
  bytes[48] = 222;
  bytes[50] = 4;
  bytes[52] = 0x03;
  bytes[53] = 0x01;
  bytes[58] = 14;
  const std::optional<FileStat> stat = ParseStat(bytes);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->recordLength, 229);
  EXPECT_EQ(stat->pageSize, 1024);
  EXPECT_EQ(stat->records, 10000u);
  ASSERT_EQ(stat->keys.size(), 2u);
  EXPECT_EQ(stat->keys[0].segments.size(), 2u);
  EXPECT_EQ(stat->keys[0].distinctValues, 9u);
  EXPECT_EQ(stat->keys[1].segments[0].flags, 0x0103);
  EXPECT_EQ(stat->keys[1].segments[0].extType, 14);
  // 40 bytes leave the header and one and a half entries, fewer than the two keys need.
  bytes.resize(40);  // cut inside the entries
  EXPECT_FALSE(ParseStat(bytes).has_value());
}

TEST(ToolSupportTest, NumbersOutsideTheirRangeAreUsageErrors) {
  EXPECT_EQ(ParseNumber("--layout", "2", 1, 3), 2);
  // Both bounds of 1 to 3 are just missed by 0 and 4; the last text is too large for 64 bits.
  for (const char* text : {"0", "4", "", "2x", "-1", "99999999999999999999"}) {
    EXPECT_THROW(ParseNumber("--layout", text, 1, 3), UsageError) << text;
  }
}

TEST(ToolMainTest, WhatEndsACommandBecomesItsExitCodeAndMessage) {
  struct Case {
    const char* what;
    std::function<int()> command;
    int exitCode;
    std::string err;
  };
  // The throwing lambdas spell out their int result, since otherwise it would be deduced as void
  // and not fit the command type.
  const Case cases[] = {
      {"done", [] { return kExitOk; }, kExitOk, ""},
      {"a difference found", [] { return kExitFailure; }, kExitFailure, ""},
      {"usage error", []() -> int { throw UsageError{"--limit wants a number"}; }, kExitUsage,
       "tool: --limit wants a number\nTry 'tool --help'.\n"},
      {"tool error", []() -> int { throw ToolError{"cannot open a.dat"}; }, kExitFailure,
       "tool: cannot open a.dat\n"},
      {"any other error", []() -> int { throw std::runtime_error("Input past end"); }, kExitFailure,
       "tool: Input past end\n"},
  };
  for (const Case& c : cases) {
    // Capturing starts anew for each case and ends when the text is fetched, so no message leaks
    // into the next.
    testing::internal::CaptureStderr();
    const int code = RunCommand("tool", c.command);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(code, c.exitCode) << c.what;
  }
  // The option counts at any position but only as a whole argument.
  EXPECT_TRUE(AsksForHelp({"show", "-h"}));
  EXPECT_TRUE(AsksForHelp({"--help", "x"}));
  EXPECT_FALSE(AsksForHelp({"show", "--helpful", "help"}));
}

}  // namespace
}  // namespace tools
