// Owner names: kept only as a salted, slow hash, compared in constant time.
//
// A stored owner is one text: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>", so that the
// parameters travel with the hash and can be raised later without breaking older files. The name
// itself is never stored, logged or kept longer than a call: copies live in SecretBytes, which
// wipes them when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recmgr::owner {

// Bytes that are wiped (not merely freed) when they go. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<const uint8_t> view() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe();
  std::vector<uint8_t> bytes_;
};

// The owner name as open and set owner carry it in the data buffer: the bytes up to the first
// zero byte, trailing blanks dropped. Empty when the caller gave none (nothing, or only blanks).
SecretBytes OwnerNameFrom(std::span<const uint8_t> data);

// Iterations of PBKDF2-HMAC-SHA256 for new hashes: tens of milliseconds per hash.
inline constexpr uint32_t kIterations = 60000;

// A new stored owner for `name`, with a fresh random salt. Empty when the system's random source
// or the hash fails (the caller answers an I/O error and stores nothing).
std::optional<std::string> HashOwnerName(std::span<const uint8_t> name,
                                         uint32_t iterations = kIterations);

// True when `name` is the name `stored` was made from. A stored text that does not parse never
// matches.
bool OwnerNameMatches(std::string_view stored, std::span<const uint8_t> name);

}  // namespace recmgr::owner
