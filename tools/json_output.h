// The one JSON object a tool prints for --json: members in the order they are added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// `bytes` as a JSON string: valid UTF-8 kept, control characters escaped, and any byte that is
// not part of valid UTF-8 written as U+FFFD (a file name may hold any bytes).
std::string JsonString(std::string_view bytes);

class JsonObject {
 public:
  // Distinct names, not overloads: a string literal would otherwise pick the bool one.
  JsonObject& Text(std::string_view key, std::string_view value);
  JsonObject& Number(std::string_view key, uint64_t value);
  JsonObject& Flag(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  JsonObject& Object(std::string_view key, const JsonObject& value);
  JsonObject& Objects(std::string_view key, const std::vector<JsonObject>& values);
  JsonObject& Texts(std::string_view key, const std::vector<std::string>& values);

  std::string Serialized() const { return "{" + members_ + "}"; }
  // Writes the object and a newline to standard output.
  void Print() const;

 private:
  JsonObject& Member(std::string_view key, const std::string& json);
  std::string members_;
};

}  // namespace tools
