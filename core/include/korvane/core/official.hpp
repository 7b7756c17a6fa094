// Official badges: signed tokens, issuer appointments, credentials and revocation lists, all
// verified under the badge authority's root keys. Pure: the caller passes the root keys, the
// revoked texts and the time; nothing here reads a clock or keeps state.
//
// Token (one line, exactly one dot):
//   token := b64url(body) "." b64url(signature)
//   signature: DER ECDSA P-256 over SHA-256 of the body bytes exactly as decoded, 8 to 80 bytes
//   body  := label ("\n" key "=" value){0,19}      no carriage return, no trailing line feed
//   label := "korvane-cred/1" (appointments, credentials) | "korvane-crl/1" (revocation lists)
//   key   := one or more characters up to the first "="; no key twice
// The body is read as UTF-8; invalid sequences read as U+FFFD. A token is at most 2048 bytes
// (credential label) or 65536 bytes (list label).
//
// b64url: the URL-safe alphabet (A-Z a-z 0-9 - _), written without padding. Read leniently,
// because phones write these: "=" padding may be present or not, and non-zero bits left over in
// the last character are ignored. A length of 1 mod 4, or padding that does not end the text at
// a multiple of 4, is refused.
//
// Bundle := token ("~" token){0,2}, trimmed of white space as a whole before it is split.
//   credential bundle: one or two issuer appointments, then the credential;
//   list bundle: the list alone (signed by a root key), or one or two appointments, then the list.
//
// Key identifier (key_id): 16 lowercase hex digits, the first 8 bytes of SHA-256 over the key's
// 91-byte DER SubjectPublicKeyInfo. Scoped serial: key_id ":" serial, a serial given out by that
// one issuer. Revoked texts are bare serials (root lists) or scoped serials (issuer lists).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::core {

inline constexpr std::string_view kCredentialLabel = "korvane-cred/1";
inline constexpr std::string_view kRevocationLabel = "korvane-crl/1";
inline constexpr std::size_t kMaxCredentialTokenSize = 2048;
inline constexpr std::size_t kMaxListTokenSize = 65536;
inline constexpr std::size_t kMaxCredentialBundleSize = 2048;  // also an appointment chain
inline constexpr std::size_t kMaxListBundleSize = 65536;
inline constexpr std::size_t kMinTokenSignatureSize = 8;
inline constexpr std::size_t kMaxTokenSignatureSize = 80;
inline constexpr std::size_t kMaxTokenLines = 20;  // the label and 19 fields
inline constexpr std::size_t kKeyIdSize = 16;
inline constexpr std::size_t kAccountKeySize = 32;
inline constexpr std::int64_t kClockSkewSeconds = 600;
inline constexpr std::size_t kMaxBadgeNameChars = 40;
inline constexpr std::size_t kMaxRoleChars = 24;
inline constexpr std::size_t kMaxSerialChars = 64;
inline constexpr std::string_view kDefaultRole = "Official";
inline constexpr std::string_view kRootListLabel = "root";

// Texts compared by value, looked up without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// ---- Tokens ----

std::string b64url_encode(ByteView bytes);
std::optional<Bytes> b64url_decode(std::string_view text);

using TokenFields = std::vector<std::pair<std::string, std::string>>;

struct SignedToken {
  TokenFields fields{};  // in body order, the label line left out
  Bytes body{};          // the signed bytes, exactly as decoded
  Bytes signature{};     // DER, not yet checked
};

// Reads the grammar above; the signature is not checked here. Nothing on any deviation.
std::optional<SignedToken> parse_token(std::string_view token, std::string_view expected_label);

// The value of the first field named `key`.
std::optional<std::string> field_str(const TokenFields& fields, std::string_view key);
// The first field named `key` read as a signed 64-bit decimal: an optional "+" or "-", then one
// or more digits (leading zeros allowed) and nothing else, within range. Only three-letter keys
// (`iat`, `exp`, `ver`) are read this way; any other key gives nothing.
std::optional<std::int64_t> field_int(const TokenFields& fields, std::string_view key);

// 16 lowercase hex digits naming a public key by its DER bytes.
std::string key_id(ByteView public_key_der);

// The trust anchors: key_id -> 91-byte DER key, in key_id order.
using RootKeys = std::map<std::string, Bytes, std::less<>>;

// The root map of one authority key given as its b64url text (122 characters; white space
// around it is ignored). Nothing unless it is a valid P-256 SubjectPublicKeyInfo. There is no
// built-in key: whoever deploys badges chooses the authority.
std::optional<RootKeys> root_keys_from_text(std::string_view key_text);

// ---- Appointments and credentials ----

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t now_secs(std::chrono::system_clock::time_point now);

// iat and exp both present, 0 <= iat < exp, iat <= now + 600 and exp >= now - 600 (saturating).
bool within_validity(const TokenFields& fields, std::int64_t now);
// The `serial` field when it is 1 to 64 characters of A-Z a-z 0-9 - _.
std::optional<std::string> read_serial(const TokenFields& fields);
// issuer_id ":" serial.
std::string scoped_serial(std::string_view issuer_id, std::string_view serial);
bool set_contains(const TextSet& set, std::string_view text);

// What a verified appointment chain entitles: the view of its last appointment.
struct VerifiedIssuer {
  std::string name{};  // at most 40 characters, empty when absent
  Bytes key{};         // 91-byte DER
  std::string serial{};
  std::optional<std::array<std::uint8_t, kAccountKeySize>> account{};
  TextSet serials{};  // every appointment's serial and scoped serial along the chain
  std::int64_t expires = 0;
  bool may_delegate = false;
};

enum class ValidityWindow { kChecked, kIgnored };

// One or two appointments joined by "~" (at most 2048 bytes): the first signed by a root key, the
// second by the first's key when that one may delegate. Revocation lists pass kIgnored and an
// empty set, so a list stays readable after its issuer's appointment lapsed.
std::optional<VerifiedIssuer> verify_appointment_chain(const RootKeys& roots, std::string_view chain,
                                                       const TextSet& revoked, std::int64_t now, ValidityWindow window);

// A verified credential.
struct OfficialBadge {
  std::string name{};       // at most 40 characters, as written
  std::string role{};       // at most 24 characters; "Official" when blank
  std::string issuer_id{};  // the credential's `iss`
  std::array<std::uint8_t, kAccountKeySize> account{};
  std::string serial{};
  std::string issuer{};  // the issuing appointment's name
  std::string issuer_serial{};
  std::string bundle{};                 // trimmed
  std::optional<std::string> gender{};  // "f", "m" or "x"
  TextSet chain_serials{};
  std::int64_t expires = 0;

  bool operator==(const OfficialBadge&) const = default;
};

// Checks a credential bundle for the holder whose 32-byte X25519 key is `account`. The checks run
// in a fixed order and the first that fails gives its sentence as the error detail, in lower
// case as peers log it: "credential too long", "not a Korvane credential", "issuer is invalid,
// expired or revoked", "malformed credential", "invalid credential signature" (wrong type or
// issuer, or a bad signature), "credential has expired or exceeds issuer validity", "invalid
// serial", "credential has been revoked", "invalid credential", "credential belongs to a
// different account", "credential has no name".
Result<OfficialBadge> verify_credential(const RootKeys& roots, std::string_view bundle, ByteView account,
                                        const TextSet& revoked, std::int64_t now);

// Whether any of the badge's serials (its own bare and scoped, its issuer's, its chain's) is in
// the set.
bool is_revoked(const OfficialBadge& badge, const TextSet& revoked);

std::string invalid_appointment_error();

// The role as a sentence shows it ("You're now official as ..."): Unicode lower case under the
// root locale, so the result does not depend on the user's language settings.
std::string lower_case_role(std::string_view role);

// ---- Revocation lists ----

struct RevocationList {
  std::string iss{};    // signer label: "root" or the signing issuer's key_id
  std::string token{};  // the whole bundle text, trimmed
  TextSet revoked{};
  std::int32_t ver = 0;  // at least 1

  bool operator==(const RevocationList&) const = default;
};

// At most one list per signer label, in ascending byte order of the labels.
using InstalledLists = std::map<std::string, RevocationList, std::less<>>;

// A list bundle (at most 65536 bytes before trimming) with fields `iss`, `ver` (1 to 2^31 - 1)
// and `revoked` (comma-separated, optional). Nothing when it does not read or verify.
std::optional<RevocationList> parse_revocation_list(const RootKeys& roots, std::string_view text);
// Splits `revoked` at commas, skips pieces that are empty or only white space, keeps the others
// as written; scoped to the label unless it is "root".
TextSet collect_revoked(std::string_view label, std::string_view revoked);

enum class ListAdoption { kAdopted, kSameVersion, kOlder };
// Takes `list` in place of the installed list of its label when there is none or it is older.
// kOlder means the installed one is newer (its sender may want it back).
ListAdoption adopt_list(InstalledLists& lists, RevocationList list);

TextSet revoked_serials(const InstalledLists& lists);
std::vector<std::string> revocation_tokens(const InstalledLists& lists);
// Empty with no list; else 12 hex digits of SHA-256 over the tokens sorted by bytes, joined "|".
std::string revocation_digest(const InstalledLists& lists);

}  // namespace korvane::core
