// The badge vectors the Python test issuer writes (badge_issuer.py; the file KOR_BADGE_VECTORS
// names), for tests of desks that grant, hold and prove badges: the root key, the vectors' time,
// and the test desks' fixed secrets with the credentials issued to their accounts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "korvane/core/bytes.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/official.hpp"

namespace korvane::app::testing_support {

// The whole file; not an object when it is missing.
inline const Json& badge_vectors() {
  static const Json loaded = [] {
    std::ifstream in(KOR_BADGE_VECTORS);
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str()).value_or(Json());
  }();
  return loaded;
}

// The vectors' time, in ms: every credential of them is valid then.
inline std::int64_t badge_vectors_ms() { return badge_vectors()["now"].get<std::int64_t>() * 1000; }

inline const Json& desk_vector(int index) { return badge_vectors()["desks"][static_cast<std::size_t>(index)]; }
inline std::string desk_text(int index, std::string_view key) {
  return desk_vector(index)[std::string(key)].get<std::string>();
}

inline Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The identity of test desk `index`, whose account the desk's credentials name.
inline core::Identity desk_identity(int index) {
  return core::identity_from_secrets(hex_bytes(desk_text(index, "x25519_secret")),
                                     hex_bytes(desk_text(index, "p256_scalar")))
      .value();
}

inline core::RootKeys test_root() {
  return core::root_keys_from_text(badge_vectors()["root_key"].get<std::string>()).value();
}

}  // namespace korvane::app::testing_support
