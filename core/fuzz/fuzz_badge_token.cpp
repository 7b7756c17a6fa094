// Badge token reading: parse_token under both labels, field_int on every field, and the lenient
// URL-safe codec (whatever it reads re-encodes to a text that reads back to the same bytes).
#include <cstdint>
#include <string_view>

#include "korvane/core/official.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view label : {kCredentialLabel, kRevocationLabel}) {
    auto token = parse_token(text, label);
    if (!token) continue;
    if (token->signature.size() < kMinTokenSignatureSize || token->signature.size() > kMaxTokenSignatureSize) {
      __builtin_trap();
    }
    for (const auto& [key, value] : token->fields) {
      if (key.empty() || key.find('=') != std::string::npos) __builtin_trap();
      (void)field_int(token->fields, key);
      (void)field_str(token->fields, key);
    }
  }
  (void)field_int({{"exp", std::string(text)}}, "exp");

  if (auto decoded = b64url_decode(text)) {
    const std::string encoded = b64url_encode(*decoded);
    auto again = b64url_decode(encoded);
    if (!again || *again != *decoded || b64url_encode(*again) != encoded) __builtin_trap();
  }
  return 0;
}
