/*
 * Verifies signed text tokens that carry an official badge: a token is a b64url body and a b64url
 * signature joined by one dot, and its body is a label line followed by unique key=value lines. A
 * root key signs an issuer appointment, which may allow one more appointment beneath it, and the
 * last issuer in that chain signs a credential bound to one account; a bundle joins these tokens
 * with "~". Serials from every token are checked against revoked sets, both plain and scoped by
 * the signer's key id. Signed revocation lists from a root or from an appointed issuer are
 * installed per issuer by version, and their union and a short digest of their tokens are derived
 * from the installed set.
 */
#include "korvane/core/official.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

// The base64url alphabet: a character's position is its 6-bit value, used directly by the encoder
// and inverted by the table below for the decoder.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time. Every byte outside the alphabet maps to -1, which b64url_decode rejects,
// so "+", "/" and "=" inside the text all fail.
constexpr std::array<std::int8_t, 256> make_url_safe_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kUrlSafe.size(); ++i)
    table[static_cast<std::uint8_t>(kUrlSafe[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kUrlSafeTable = make_url_safe_table();

// The header every key inside a token starts with: id-ecPublicKey, prime256v1, a 66-byte BIT STRING.
constexpr std::array<std::uint8_t, 25> kP256KeyHeader = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42};

// The sentences verify_credential hands back with its refusals, one per reason.
constexpr std::string_view kTooLongText = "credential too long";
constexpr std::string_view kNotCredentialText = "not a Korvane credential";
constexpr std::string_view kIssuerInvalidText = "issuer is invalid, expired or revoked";
constexpr std::string_view kMalformedText = "malformed credential";
constexpr std::string_view kBadSignatureText = "invalid credential signature";
constexpr std::string_view kExpiredText = "credential has expired or exceeds issuer validity";
constexpr std::string_view kBadSerialText = "invalid serial";
constexpr std::string_view kRevokedText = "credential has been revoked";
constexpr std::string_view kBadSubjectText = "invalid credential";
constexpr std::string_view kOtherAccountText = "credential belongs to a different account";
constexpr std::string_view kNoNameText = "credential has no name";

tl::unexpected<Error> refuse(Errc code, std::string_view sentence) { return fail(code, std::string(sentence)); }

// Always returns at least one piece, and one more piece than there are separators. A separator at
// either end yields an empty piece there, so "a~" splits into "a" and an empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Everything before the last "~" (the appointments) and the piece after it.
std::pair<std::string_view, std::string_view> split_last(std::string_view bundle) {
  // Without a "~" the chain part is empty and the whole bundle is the last piece.
  const std::size_t at = bundle.rfind('~');
  if (at == std::string_view::npos) return {std::string_view(), bundle};
  return {bundle.substr(0, at), bundle.substr(at + 1)};
}

// Encodes one code point as UTF-8 with no range check. Here it only writes U+FFFD, which takes the
// three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 with every ill-formed part replaced by one U+FFFD: a maximal prefix of a valid sequence
// counts as one part, and any other bad byte as one part of its own (the common practice that
// phones' decoders follow, so both sides read the same fields).
std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    // Leads C0, C1 and F5 to FF, and bare continuation bytes, keep width 0 and so each becomes one
    // U+FFFD.
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after
      // ED, and code points above U+10FFFF after F4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = width == 0 ? 0 : 1;  // bytes of a valid prefix so far
    // Counts how many bytes after the lead continue a valid sequence. The check stops at the end
    // of the input, so a truncated sequence becomes one replacement. Example: E2 82 41 gives good
    // 2, then one U+FFFD for E2 82, then "A".
    while (good > 0 && good < width && i + good < bytes.size()) {
      const std::uint8_t b = bytes[i + good];
      const bool fits = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (width != 0 && good == width) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
      i += width;
    } else {
      append_utf8(out, 0xFFFD);
      // Skipping the good prefix, and at least one byte, keeps the loop moving and restarts on the
      // first byte that broke the sequence.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// Revocation-list tokens get their own size cap; every other label gets the credential cap.
std::size_t token_cap(std::string_view label) {
  return label == kRevocationLabel ? kMaxListTokenSize : kMaxCredentialTokenSize;
}

// A decimal signed 64-bit number: optional sign, at least one digit, nothing else, in range.
std::optional<std::int64_t> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned so that the lowest value, whose magnitude is one more
  // than the highest, still fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // With limit 2^63 - 1, "9223372036854775808" fails on its last digit. After "-" the limit is
    // 2^63, so the same digits fit exactly and map to the minimum below.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negating the magnitude 2^63 as a signed value would overflow, so that one case returns the
  // minimum directly; "-0" gives 0.
  return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
}

// Clamps instead of wrapping. The direction of overflow follows the sign of b, so now plus the
// skew near the top stays at the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A key field: b64url of a 91-byte P-256 SubjectPublicKeyInfo holding a point on the curve.
std::optional<Bytes> read_p256_key(std::string_view text) {
  auto key = b64url_decode(text);
  // The decoded key must have the exact SPKI size and start with the fixed header before
  // is_p256_spki looks at it.
  if (!key || key->size() != kSpkiSize) return std::nullopt;
  if (!std::equal(kP256KeyHeader.begin(), kP256KeyHeader.end(), key->begin())) return std::nullopt;
  if (!is_p256_spki(*key)) return std::nullopt;
  return key;
}

std::optional<std::array<std::uint8_t, kAccountKeySize>> read_account(std::string_view text) {
  auto bytes = b64url_decode(text);
  // Anything other than exactly kAccountKeySize decoded bytes is refused.
  if (!bytes || bytes->size() != kAccountKeySize) return std::nullopt;
  std::array<std::uint8_t, kAccountKeySize> account{};
  std::copy(bytes->begin(), bytes->end(), account.begin());
  return account;
}

bool any_revoked(const TextSet& serials, const TextSet& revoked) {
  // An empty revoked set answers at once, without walking the serials.
  if (revoked.empty()) return false;
  return std::any_of(serials.begin(), serials.end(), [&](const std::string& s) { return set_contains(revoked, s); });
}

// One appointment of a chain, checked against its signer and the appointment before it.
std::optional<VerifiedIssuer> verify_appointment(const RootKeys& roots, std::string_view text,
                                                 const VerifiedIssuer* first, const TextSet& revoked, std::int64_t now,
                                                 ValidityWindow window) {
  // first is null for the appointment signed by a root key; otherwise it is the verified
  // appointment above this one. Every failure gives nullopt with no reason attached.
  auto token = parse_token(text, kCredentialLabel);
  if (!token || token->fields.empty()) return std::nullopt;
  const TokenFields& fields = token->fields;
  if (field_str(fields, "typ") != "issuer") return std::nullopt;
  auto iss = field_str(fields, "iss");
  if (!iss) return std::nullopt;

  const Bytes* signer = nullptr;
  // A top appointment names its root by key id in iss. A second appointment must be signed by the
  // first's key and is allowed only when the first may delegate.
  if (first == nullptr) {
    auto root = roots.find(*iss);
    if (root == roots.end()) return std::nullopt;
    signer = &root->second;
  } else {
    if (!first->may_delegate || *iss != key_id(first->key)) return std::nullopt;
    signer = &first->key;
  }
  if (!ecdsa_verify(*signer, token->body, token->signature)) return std::nullopt;

  auto iat = field_int(fields, "iat");
  auto exp = field_int(fields, "exp");
  // Sane iat and exp are required even when the window is ignored, and a second appointment may
  // not expire after the first.
  if (!iat || !exp || *iat < 0 || *iat >= *exp) return std::nullopt;
  if (window == ValidityWindow::kChecked && !within_validity(fields, now)) return std::nullopt;
  if (first != nullptr && *exp > first->expires) return std::nullopt;

  auto sub = field_str(fields, "sub");
  auto key = sub ? read_p256_key(*sub) : std::nullopt;
  if (!key) return std::nullopt;
  auto serial = read_serial(fields);
  if (!serial) return std::nullopt;

  // Serials build up down the chain: each appointment adds its plain serial and its serial scoped
  // by its signer's id. Revoking either form of any link therefore rejects everything beneath it.
  TextSet serials = first != nullptr ? first->serials : TextSet{};
  serials.insert(*serial);
  serials.insert(scoped_serial(*iss, *serial));
  if (any_revoked(serials, revoked)) return std::nullopt;

  // A missing delegate counts as "0", and only "0" or "1" are accepted. A second appointment that
  // asks to delegate is refused, which limits a chain to two appointments.
  const std::string delegate = field_str(fields, "delegate").value_or("0");
  if (delegate != "0" && delegate != "1") return std::nullopt;
  if (first != nullptr && delegate == "1") return std::nullopt;

  // A top appointment may leave out account; a second one must carry a valid one.
  std::optional<std::array<std::uint8_t, kAccountKeySize>> account;
  if (auto text = field_str(fields, "account")) {
    account = read_account(*text);
    if (!account) return std::nullopt;
  } else if (first != nullptr) {
    return std::nullopt;
  }

  // may_delegate is true only for a top appointment with delegate "1".
  return VerifiedIssuer{.name = clip_chars(field_str(fields, "name").value_or(""), kMaxBadgeNameChars),
                        .key = std::move(*key),
                        .serial = std::move(*serial),
                        .account = account,
                        .serials = std::move(serials),
                        .expires = *exp,
                        .may_delegate = first == nullptr && delegate == "1"};
}

}  // namespace

// Encodes without padding: 3 bytes give 4 characters, a 1-byte tail gives 2 and a 2-byte tail
// gives 3, so 5 bytes make 7 characters.
std::string b64url_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kUrlSafe[(v >> 18) & 63];
    out += kUrlSafe[(v >> 12) & 63];
    out += kUrlSafe[(v >> 6) & 63];
    out += kUrlSafe[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kUrlSafe[(v >> 18) & 63];
    out += kUrlSafe[(v >> 12) & 63];
    if (left == 2) out += kUrlSafe[(v >> 6) & 63];
  }
  return out;
}

// Accepts text with or without padding. Example: "QQ==" has pad 2 and length 4, leaving the body
// "QQ", whose 12 bits give one byte; "QQ=" is refused because padding must complete a group of
// four.
std::optional<Bytes> b64url_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;  // padding must close a group of four
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;  // six bits cannot make a byte
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::int8_t v = kUrlSafeTable[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;  // also "=" inside the text
    // Only the low 24 bits are kept, which is enough because at most 13 unread bits are ever
    // pending; each full byte is taken from the top of what is pending.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Bits left over in the last character are dropped, whatever their value.
  return out;
}

std::optional<SignedToken> parse_token(std::string_view token, std::string_view expected_label) {
  // The size cap is checked on the raw token text, before any decoding.
  if (token.size() > token_cap(expected_label)) return std::nullopt;
  const std::size_t dot = token.find('.');
  // Exactly one dot is allowed.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  auto body = b64url_decode(token.substr(0, dot));
  auto signature = b64url_decode(token.substr(dot + 1));
  if (!body || !signature) return std::nullopt;
  if (signature->size() < kMinTokenSignatureSize || signature->size() > kMaxTokenSignatureSize) return std::nullopt;

  // The body is read through utf8_lossy for its fields, while the raw decoded bytes are kept for
  // the signature check.
  const std::string text = utf8_lossy(*body);
  const std::vector<std::string_view> lines = split(text, '\n');
  // split gives at least one line, so lines[0] always exists and must equal the expected label. A
  // trailing newline leaves an empty last line with no "=", which rejects the whole token.
  if (lines[0] != expected_label || lines.size() > kMaxTokenLines) return std::nullopt;

  TokenFields fields;
  fields.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t equals = line.find('=');
    // Each field needs a non-empty key and an "=". The value is everything after the first "=",
    // may be empty and may itself contain "=".
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    // A repeated key rejects the token, so the first match field_str finds is the only match.
    if (std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == key; })) {
      return std::nullopt;
    }
    fields.emplace_back(std::string(key), std::string(line.substr(equals + 1)));
  }
  return SignedToken{.fields = std::move(fields), .body = std::move(*body), .signature = std::move(*signature)};
}

std::optional<std::string> field_str(const TokenFields& fields, std::string_view key) {
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> field_int(const TokenFields& fields, std::string_view key) {
  // Only three-character keys are read as numbers; any other key answers nullopt.
  if (key.size() != 3) return std::nullopt;
  auto value = field_str(fields, key);
  if (!value) return std::nullopt;
  return read_decimal(*value);
}

// The first kKeyIdSize/2 bytes of the SHA-256 of the DER key, written as lowercase hex, form the
// key id that iss fields and revocation labels compare against.
std::string key_id(ByteView public_key_der) {
  const auto digest = sha256_parts({public_key_der});
  return hex_lower(ByteView(digest).first(kKeyIdSize / 2));
}

std::optional<RootKeys> root_keys_from_text(std::string_view key_text) {
  // Surrounding white space is trimmed, and the result holds this one key under its own key id.
  auto key = read_p256_key(trim_white_space(key_text));
  if (!key) return std::nullopt;
  RootKeys roots;
  roots.emplace(key_id(*key), std::move(*key));
  return roots;
}

std::int64_t now_secs(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before the epoch is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool within_validity(const TokenFields& fields, std::int64_t now) {
  auto iat = field_int(fields, "iat");
  auto exp = field_int(fields, "exp");
  if (!iat || !exp || *iat < 0 || *iat >= *exp) return false;
  // Allows kClockSkewSeconds either way: a token may be issued up to that much after now, and may
  // have expired up to that much before now.
  return *iat <= saturating_add(now, kClockSkewSeconds) && *exp >= saturating_add(now, -kClockSkewSeconds);
}

std::optional<std::string> read_serial(const TokenFields& fields) {
  auto serial = field_str(fields, "serial");
  // A serial is 1 to kMaxSerialChars letters, digits, "-" or "_". Since ":" is excluded, a plain
  // serial can never look like a scoped one.
  if (!serial || serial->empty() || serial->size() > kMaxSerialChars) return std::nullopt;
  const bool allowed = std::all_of(serial->begin(), serial->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!allowed) return std::nullopt;
  return serial;
}

// Example: issuer "ab12" and serial "s1" give "ab12:s1".
std::string scoped_serial(std::string_view issuer_id, std::string_view serial) {
  std::string text;
  text.reserve(issuer_id.size() + 1 + serial.size());
  text.append(issuer_id).append(":").append(serial);
  return text;
}

bool set_contains(const TextSet& set, std::string_view text) { return set.find(text) != set.end(); }

std::optional<VerifiedIssuer> verify_appointment_chain(const RootKeys& roots, std::string_view chain,
                                                       const TextSet& revoked, std::int64_t now,
                                                       ValidityWindow window) {
  // The chain is one appointment, or a top appointment and one beneath it; more pieces are refused
  // before any signature is checked.
  if (chain.size() > kMaxCredentialBundleSize) return std::nullopt;
  const std::vector<std::string_view> pieces = split(trim_white_space(chain), '~');
  if (pieces.size() > 2) return std::nullopt;
  auto first = verify_appointment(roots, pieces[0], nullptr, revoked, now, window);
  // With one piece, the top appointment is the result. Otherwise the second is verified against it
  // and returned, carrying the serials of both.
  if (!first || pieces.size() == 1) return first;
  return verify_appointment(roots, pieces[1], &*first, revoked, now, window);
}

Result<OfficialBadge> verify_credential(const RootKeys& roots, std::string_view bundle, ByteView account,
                                        const TextSet& revoked, std::int64_t now) {
  if (bundle.size() > kMaxCredentialBundleSize) return refuse(Errc::kTooLarge, kTooLongText);
  const std::string_view trimmed = trim_white_space(bundle);
  // A bundle is one or two appointments followed by the credential, so it must contain one or two
  // "~".
  const std::size_t pieces = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '~')) + 1;
  if (pieces < 2 || pieces > 3) return refuse(Errc::kMalformed, kNotCredentialText);

  const auto [chain_text, credential_text] = split_last(trimmed);
  // The chain's validity window is checked against now, and any chain failure maps to the same
  // authentication refusal.
  auto issuer = verify_appointment_chain(roots, chain_text, revoked, now, ValidityWindow::kChecked);
  if (!issuer) return refuse(Errc::kAuthFailed, kIssuerInvalidText);

  auto token = parse_token(credential_text, kCredentialLabel);
  if (!token) return refuse(Errc::kMalformed, kMalformedText);
  const TokenFields& fields = token->fields;
  auto iss = field_str(fields, "iss");
  // The credential must have type official and name the last issuer's key id as iss; a mismatch is
  // answered as a bad signature.
  if (field_str(fields, "typ") != "official" || !iss || *iss != key_id(issuer->key)) {
    return refuse(Errc::kAuthFailed, kBadSignatureText);
  }
  if (!ecdsa_verify(issuer->key, token->body, token->signature)) return refuse(Errc::kAuthFailed, kBadSignatureText);

  // exp is read again only after within_validity has parsed it, so the dereference holds. A
  // credential may not outlive its issuer's appointment.
  if (!within_validity(fields, now) || *field_int(fields, "exp") > issuer->expires) {
    return refuse(Errc::kStale, kExpiredText);
  }
  auto serial = read_serial(fields);
  if (!serial) return refuse(Errc::kMalformed, kBadSerialText);
  // Only the credential's own serial is checked here; the chain's serials were checked while the
  // chain was verified.
  if (set_contains(revoked, *serial) || set_contains(revoked, scoped_serial(*iss, *serial))) {
    return refuse(Errc::kStale, kRevokedText);
  }

  auto sub_text = field_str(fields, "sub");
  auto sub = sub_text ? b64url_decode(*sub_text) : std::nullopt;
  if (!sub) return refuse(Errc::kMalformed, kBadSubjectText);
  // The subject must decode to exactly the account key passed in, byte for byte.
  if (sub->size() != kAccountKeySize || account.size() != kAccountKeySize ||
      !std::equal(sub->begin(), sub->end(), account.begin())) {
    return refuse(Errc::kInvalidInput, kOtherAccountText);
  }
  auto name = field_str(fields, "name");
  if (!name || trim_white_space(*name).empty()) return refuse(Errc::kMalformed, kNoNameText);

  // A blank role is replaced by kDefaultRole, and a gender that is empty after normalising becomes
  // no gender.
  std::string role = clip_chars(field_str(fields, "role").value_or(""), kMaxRoleChars);
  if (trim_white_space(role).empty()) role = std::string(kDefaultRole);
  std::string gender = normalize_gender(field_str(fields, "gender").value_or(""));

  OfficialBadge badge{.name = clip_chars(*name, kMaxBadgeNameChars),
                      .role = std::move(role),
                      .issuer_id = std::move(*iss),
                      .account = {},
                      .serial = std::move(*serial),
                      .issuer = std::move(issuer->name),
                      .issuer_serial = std::move(issuer->serial),
                      .bundle = std::string(trimmed),
                      .gender = gender.empty() ? std::nullopt : std::optional<std::string>(std::move(gender)),
                      .chain_serials = std::move(issuer->serials),
                      .expires = *field_int(fields, "exp")};
  // The account array is filled after the badge is built, from subject bytes already shown to
  // equal account.
  std::copy(sub->begin(), sub->end(), badge.account.begin());
  return badge;
}

// Checks a badge held from earlier against a newer revoked set. It uses the same plain, scoped and
// chain serials that were checked at verification, plus the issuer serial in plain form.
bool is_revoked(const OfficialBadge& badge, const TextSet& revoked) {
  if (revoked.empty()) return false;
  return set_contains(revoked, badge.serial) || set_contains(revoked, badge.issuer_serial) ||
         set_contains(revoked, scoped_serial(badge.issuer_id, badge.serial)) ||
         any_revoked(badge.chain_serials, revoked);
}

std::string invalid_appointment_error() { return "Invalid issuer appointment"; }

// Lowercases with ICU's root locale, so the result does not depend on the process locale.
std::string lower_case_role(std::string_view role) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(role.data(), static_cast<std::int32_t>(role.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<RevocationList> parse_revocation_list(const RootKeys& roots, std::string_view text) {
  // A list bundle is either the list token alone, signed by a root, or one or two appointments
  // followed by a list token signed by the last issuer.
  if (text.size() > kMaxListBundleSize) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t pieces = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '~')) + 1;
  if (pieces > 3) return std::nullopt;

  const auto [chain_text, list_text] = split_last(trimmed);
  auto token = parse_token(list_text, kRevocationLabel);
  if (!token) return std::nullopt;
  auto iss = field_str(token->fields, "iss");
  if (!iss) return std::nullopt;

  std::string label;
  Bytes signer;
  if (pieces == 1) {
    auto root = roots.find(*iss);
    if (root == roots.end()) return std::nullopt;
    label = std::string(kRootListLabel);
    signer = root->second;
  } else {
    // The issuer's appointment need not be current: a list outlives the appointment it was made under.
    auto issuer = verify_appointment_chain(roots, chain_text, TextSet{}, 0, ValidityWindow::kIgnored);
    if (!issuer) return std::nullopt;
    // An issuer's list is labelled with that issuer's key id, and its iss must name the same id.
    label = key_id(issuer->key);
    if (*iss != label) return std::nullopt;
    signer = std::move(issuer->key);
  }
  if (!ecdsa_verify(signer, token->body, token->signature)) return std::nullopt;

  auto ver = field_int(token->fields, "ver");
  // ver must be positive and fit a signed 32-bit number; adopt_list compares it when choosing
  // between lists.
  if (!ver || *ver <= 0 || *ver > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  TextSet revoked = collect_revoked(label, field_str(token->fields, "revoked").value_or(""));
  return RevocationList{.iss = std::move(label),
                        .token = std::string(trimmed),
                        .revoked = std::move(revoked),
                        .ver = static_cast<std::int32_t>(*ver)};
}

// A root list's serials are kept plain, so they match that serial under any issuer. An issuer
// list's serials are scoped under its id, so they match only serials that issuer signed. Blank
// pieces between commas are skipped.
TextSet collect_revoked(std::string_view label, std::string_view revoked) {
  TextSet texts;
  const bool root = label == kRootListLabel;
  for (std::string_view piece : split(revoked, ',')) {
    if (trim_white_space(piece).empty()) continue;
    texts.insert(root ? std::string(piece) : scoped_serial(label, piece));
  }
  return texts;
}

// Lists are keyed by iss. An equal ver leaves the installed list unchanged even if its contents
// differ, a lower ver is turned away, and a higher ver replaces it.
ListAdoption adopt_list(InstalledLists& lists, RevocationList list) {
  auto installed = lists.find(list.iss);
  if (installed != lists.end()) {
    if (list.ver == installed->second.ver) return ListAdoption::kSameVersion;
    if (list.ver < installed->second.ver) return ListAdoption::kOlder;
    installed->second = std::move(list);
    return ListAdoption::kAdopted;
  }
  std::string label = list.iss;
  lists.emplace(std::move(label), std::move(list));
  return ListAdoption::kAdopted;
}

TextSet revoked_serials(const InstalledLists& lists) {
  TextSet all;
  // Merges the revoked entries of every installed list into one set for the verify and is_revoked
  // checks.
  for (const auto& [label, list] : lists) all.insert(list.revoked.begin(), list.revoked.end());
  return all;
}

std::vector<std::string> revocation_tokens(const InstalledLists& lists) {
  std::vector<std::string> tokens;
  tokens.reserve(lists.size());
  for (const auto& [label, list] : lists) tokens.push_back(list.token);
  return tokens;
}

// Sorting first makes the digest independent of the order in which lists were installed. The first
// 6 bytes of the SHA-256 become the hex digest, and no lists give an empty string.
std::string revocation_digest(const InstalledLists& lists) {
  if (lists.empty()) return {};
  std::vector<std::string> tokens = revocation_tokens(lists);
  std::sort(tokens.begin(), tokens.end());  // std::string orders by bytes (char_traits compares unsigned)
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) joined += '|';
    joined += tokens[i];
  }
  const auto digest = sha256_parts({as_bytes(joined)});
  return hex_lower(ByteView(digest).first(6));
}

}  // namespace korvane::core
