/*
 * These tests check how an owner name is cut out of the data buffer, then hashed into a stored
 * text that accepts that name and no near miss. Most of the hash tests pass 1000 iterations to
 * stay quick; one takes the default cost. The last test checks that a move empties its source.
 */
#include "recmgr/format/owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace recmgr::owner {
namespace {

// Borrows the text's bytes without copying, so the text must outlive the call; zero bytes inside a
// std::string are kept.
std::span<const uint8_t> View(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.view().data()), bytes.view().size()};
}

TEST(OwnerName, TakenFromTheDataBuffer) {
  struct Case {
    std::string data;
    std::string name;
  };
  // Data holding a zero byte gives its length explicitly, since building from the bare literal
  // would stop at that zero.
  const Case cases[] = {
      {std::string("abc\0", 4), "abc"},
      {std::string("abc  \0zzz", 9), "abc"},
      {"  abc", "  abc"},  // leading blanks are part of the name
      {"         ", ""},   // only blanks: no name
      {std::string("\0abc", 4), ""},
      {"", ""},
      {"SECRET", "SECRET"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(OwnerNameFrom(View(c.data))), c.name) << c.data;
}

TEST(OwnerHash, MatchesOnlyItsName) {
  const auto stored = HashOwnerName(View("Sesame"), 1000);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(OwnerNameMatches(*stored, View("Sesame")));
  // Near misses: other case, a trailing blank, one letter short, nothing, one byte more. The blank
  // counts here because trimming is OwnerNameFrom's work, not the comparison's.
  for (const char* other : {"sesame", "Sesame ", "Sesam", "", "Sesame\x01"}) {
    EXPECT_FALSE(OwnerNameMatches(*stored, View(other))) << other;
  }
}

TEST(OwnerHash, SaltedAndNeverHoldsTheName) {
  const auto first = HashOwnerName(View("Sesame"), 1000);
  const auto second = HashOwnerName(View("Sesame"), 1000);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a fresh salt each time
  EXPECT_EQ(first->find("Sesame"), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(first->rfind("pbkdf2-sha256$1000$", 0), 0u);
}

TEST(OwnerHash, DefaultCostIsRecordedAndVerifies) {
  const auto stored = HashOwnerName(View("Sesame"));
  ASSERT_TRUE(stored);
  // Both separators are part of the search, so 160000 would not pass for 60000.
  EXPECT_NE(stored->find("$" + std::to_string(kIterations) + "$"), std::string::npos);
  EXPECT_TRUE(OwnerNameMatches(*stored, View("Sesame")));
}

TEST(OwnerHash, DamagedStoredTextsNeverMatch) {
  const std::string good = *HashOwnerName(View("x"), 1000);
  std::string flipped = good;
  // The changed digit is still valid hex, so the text keeps its form and only the hash differs.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // The 64 zeros have the length of a SHA-256 hash in hex, which leaves the fault to the other
  // fields: the iteration count (0, negative, beyond 32 bits) or the salt (empty, or not hex).
  const std::string damaged[] = {
      "",
      "x",
      flipped,
      good.substr(0, good.size() - 2),
      "scrypt" + good.substr(good.find('$')),
      "pbkdf2-sha256$0$00$" + std::string(64, '0'),
      "pbkdf2-sha256$99999999999$00$" + std::string(64, '0'),
      "pbkdf2-sha256$10$$" + std::string(64, '0'),
      "pbkdf2-sha256$10$0g$" + std::string(64, '0'),
      "pbkdf2-sha256$-5$00$" + std::string(64, '0'),
  };
  for (const std::string& text : damaged) EXPECT_FALSE(OwnerNameMatches(text, View("x"))) << text;
}

TEST(SecretBytes, MovesLeaveNothingBehind) {
  SecretBytes a(View("abc"));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(Text(b), "abc");
  SecretBytes c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Text(c), "abc");
}

}  // namespace
}  // namespace recmgr::owner
