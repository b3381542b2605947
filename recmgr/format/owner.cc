/*
 * Turns an owner name into a salted PBKDF2 string for storage and checks a name against such a
 * string. HashOwnerName writes four fields joined by '$': scheme, iterations, salt and hash;
 * OwnerNameMatches parses them and derives again with the stored salt and count. SecretBytes holds
 * a plain name and wipes its buffer on destruction or when it is overwritten by a move.
 */
#include "recmgr/format/owner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <limits>

namespace recmgr::owner {
namespace {

// Part of the stored format: ParseStored refuses any other first field, so changing it makes
// existing strings stop matching.
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Refuse absurd stored parameters rather than spend minutes on a crafted file.
constexpr uint32_t kMaxIterations = 10'000'000;

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [end, error] =
        std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    // from_chars stops at the first non-hex character without an error, so "1g" would pass as 1 if
    // `end` were not checked.
    if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// PBKDF2-HMAC-SHA256 of `name` into `out`.
bool Derive(std::span<const uint8_t> name, std::span<const uint8_t> salt, uint32_t iterations,
            std::span<uint8_t> out) {
  // OpenSSL takes the count as an int, so larger values must be refused before the cast.
  if (iterations == 0 || iterations > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(name.data()),
                           static_cast<int>(name.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

// As ParseStored returns it, the count is from 1 to kMaxIterations, the salt is not empty and the
// hash has kHashSize bytes.
struct StoredOwner {
  uint32_t iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

std::optional<StoredOwner> ParseStored(std::string_view stored) {
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first three fields end at a '$' and the last takes the rest. An extra '$' therefore ends
    // up in the hash field, where Unhex rejects it.
    const std::size_t cut = i + 1 < parts.size() ? stored.find('$') : stored.size();
    if (cut == std::string_view::npos) return std::nullopt;
    parts[i] = stored.substr(0, cut);
    stored.remove_prefix(cut == stored.size() ? cut : cut + 1);
  }
  if (parts[0] != kScheme) return std::nullopt;
  StoredOwner out;
  const auto [end, error] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), out.iterations);
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || out.iterations == 0 ||
      out.iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = Unhex(parts[2]);
  auto hash = Unhex(parts[3]);
  // The exact hash size matters: OwnerNameMatches compares kHashSize bytes without looking at the
  // vector's length.
  if (!salt || !hash || salt->empty() || hash->size() != kHashSize) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes must be wiped before the move, which would release their buffer uncleared.
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  Wipe();
}

void SecretBytes::Wipe() {
  // OPENSSL_cleanse is not optimised away as a plain memset might be. It must run before clear(),
  // which sets the size to zero.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Cuts at the first zero byte, then drops trailing spaces: "ab", two spaces, a zero and anything
// after it gives "ab". Leading spaces stay, and a field of spaces gives an empty name.
SecretBytes OwnerNameFrom(std::span<const uint8_t> data) {
  std::size_t end = 0;
  while (end < data.size() && data[end] != 0) ++end;
  while (end > 0 && data[end - 1] == ' ') --end;
  return SecretBytes(data.first(end));
}

std::optional<std::string> HashOwnerName(std::span<const uint8_t> name, uint32_t iterations) {
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kHashSize> hash{};
  // If no random salt can be had, nothing is derived and no string is returned.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !Derive(name, salt, iterations, hash)) {
    OPENSSL_cleanse(hash.data(), hash.size());
    return std::nullopt;
  }
  std::string out =
      std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt) + "$" + Hex(hash);
  OPENSSL_cleanse(hash.data(), hash.size());
  return out;
}

bool OwnerNameMatches(std::string_view stored, std::span<const uint8_t> name) {
  const std::optional<StoredOwner> parsed = ParseStored(stored);
  // A string that does not parse matches no name.
  if (!parsed) return false;
  std::array<uint8_t, kHashSize> candidate{};
  const bool derived = Derive(name, parsed->salt, parsed->iterations, candidate);
  // CRYPTO_memcmp takes the same time wherever the first difference lies. `derived` comes first so
  // that a failed derivation never counts as a match.
  const bool same =
      derived && CRYPTO_memcmp(candidate.data(), parsed->hash.data(), candidate.size()) == 0;
  OPENSSL_cleanse(candidate.data(), candidate.size());
  return same;
}

}  // namespace recmgr::owner
