// The badge texts the application reads from outside: the stored "crls" preference and the
// pasted appointment text. Pure (no database, no clock), so they can be fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/official.hpp"

namespace korvane::app {

inline constexpr std::string_view kAppointmentPrefix = "korvane-appointment:";
inline constexpr std::size_t kMaxAppointmentText = 4096;

// The "crls" preference: a JSON array of texts, each a list token. Versions settle by the
// newest-version rule whatever their order; tokens that do not read are skipped. Anything but an
// array of texts installs no list.
core::InstalledLists read_crls(const core::RootKeys& roots, const std::optional<std::string>& stored);
// The preference's text for the installed lists' tokens: a compact JSON array.
std::string crls_text(const std::vector<std::string>& tokens);

// The answer to a pasted "korvane-appointment:" text (trimmed, beginning with the prefix): this
// computer never installs one, but tells the user why, checking it as a phone would.
std::string appointment_message(const core::RootKeys& roots, const core::TextSet& revoked, ByteView account,
                                std::string_view text, std::int64_t now);

// Whether a credential-sized text ends in an issuer appointment rather than a credential.
bool is_issuer_certificate(std::string_view text);

}  // namespace korvane::app
