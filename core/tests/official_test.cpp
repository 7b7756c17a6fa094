// Badge tokens, credentials and revocation lists, checked against vectors that an independent
// issuer (tools/tests/badge_issuer.py, on Python's cryptography) writes before this test runs.
#include "korvane/core/official.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

using testing::UnorderedElementsAreArray;

// Each constant must equal the error detail text that verify_credential returns, character for
// character, because the tables compare texts with EXPECT_EQ and not error kinds.
constexpr std::string_view kTooLong = "credential too long";
constexpr std::string_view kNotCredential = "not a Korvane credential";
constexpr std::string_view kIssuerInvalid = "issuer is invalid, expired or revoked";
constexpr std::string_view kMalformed = "malformed credential";
constexpr std::string_view kBadSignature = "invalid credential signature";
constexpr std::string_view kExpired = "credential has expired or exceeds issuer validity";
constexpr std::string_view kBadSerial = "invalid serial";
constexpr std::string_view kRevoked = "credential has been revoked";
constexpr std::string_view kBadSubject = "invalid credential";
constexpr std::string_view kOtherAccount = "credential belongs to a different account";
constexpr std::string_view kNoName = "credential has no name";
constexpr std::string_view kAccepted = "";

// Reads and parses the vector file once, on first use, and keeps it for the whole run. The
// KOR_BADGE_VECTORS environment variable overrides the path compiled in under the same name.
const Json& vectors() {
  static const Json loaded = [] {
    const char* from_environment = std::getenv("KOR_BADGE_VECTORS");
    const std::string path = from_environment != nullptr ? from_environment : KOR_BADGE_VECTORS;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto json = parse_json(text.str());
    // A missing or unreadable file aborts the process, so no test runs against empty vectors and
    // passes vacuously.
    if (!json) {
      std::fprintf(stderr, "no badge vectors at %s: run the badge_vectors CTest step first\n", path.c_str());
      std::abort();
    }
    return *json;
  }();
  return loaded;
}

// Searches the group linearly by "name". The returned reference points into the cached vectors, so
// it stays valid for the whole run.
const Json& vector_named(std::string_view group, std::string_view name) {
  for (const Json& v : vectors()[std::string(group)]) {
    if (v["name"] == name) return v;
  }
  // Rows name vectors; a missing one means the issuer and this table disagree.
  std::fprintf(stderr, "no vector %.*s in %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(group.size()), group.data());
  std::abort();
}

// A bad text records a test failure but still returns empty bytes, so the calling test reaches its
// own assertions instead of crashing.
Bytes decode(std::string_view text) {
  auto bytes = b64url_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// Every verification uses the issuer's recorded "now", so expiry boundaries give the same result
// on every run, whatever the wall clock says.
std::int64_t vector_now() { return vectors()["now"].get<std::int64_t>(); }
const RootKeys& test_roots() {
  // Parsed once and cached; every credential, chain and list check is made against this root set.
  static const RootKeys roots = *root_keys_from_text(vectors()["root_key"].get<std::string>());
  return roots;
}
Bytes test_account() { return decode(vectors()["account"].get<std::string>()); }

TextSet text_set(const Json& array) {
  TextSet set;
  for (const Json& text : array) set.insert(text.get<std::string>());
  return set;
}

// Builds the badge the issuer expects verify_credential to return, so accepted rows can compare
// whole structs. A JSON null gender becomes nullopt. The account arrives as base64url text and is
// decoded into the badge's fixed array after the rest is filled.
OfficialBadge badge_from_json(const Json& j) {
  OfficialBadge badge{.name = j["name"],
                      .role = j["role"],
                      .issuer_id = j["issuer_id"],
                      .account = {},
                      .serial = j["serial"],
                      .issuer = j["issuer"],
                      .issuer_serial = j["issuer_serial"],
                      .bundle = j["bundle"],
                      .gender = j["gender"].is_null() ? std::nullopt : std::optional<std::string>(j["gender"]),
                      .chain_serials = text_set(j["chain_serials"]),
                      .expires = j["expires"]};
  const Bytes account = decode(j["account"].get<std::string>());
  std::copy(account.begin(), account.end(), badge.account.begin());
  return badge;
}

// Verifies a vector's bundle with that vector's own revocation texts, plus the shared roots,
// account and time.
Result<OfficialBadge> verify_vector(const Json& v) {
  return verify_credential(test_roots(), v["bundle"].get<std::string>(), test_account(), text_set(v["revoked"]),
                           vector_now());
}

// ---- Codec ----

struct DecodeRow {
  std::string name;
  std::string text;
  // nullopt means the text must be rejected; otherwise it holds the expected decoded bytes.
  std::optional<std::string> bytes;
};

class B64urlDecode : public testing::TestWithParam<DecodeRow> {};

// Worked example: in "QQ" each 'Q' is 16, giving bits 010000 010000. The first 8 bits are 0x41,
// 'A', and 4 leftover bits remain. "QR" ends in 17 (010001), which yields the same 'A'. Nonzero
// leftover bits are tolerated, but any character outside the URL-safe alphabet is not.
TEST_P(B64urlDecode, ReadsLenientlyWithinTheAlphabet) {
  auto decoded = b64url_decode(GetParam().text);
  if (!GetParam().bytes) {
    EXPECT_FALSE(decoded.has_value());
  } else {
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(to_string(*decoded), *GetParam().bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, B64urlDecode,
    testing::Values(DecodeRow{"empty", "", ""}, DecodeRow{"one_byte_unpadded", "QQ", "A"},
                    DecodeRow{"one_byte_padded", "QQ==", "A"}, DecodeRow{"two_bytes_padded", "QUI=", "AB"},
                    DecodeRow{"two_bytes_unpadded", "QUI", "AB"}, DecodeRow{"leftover_bits_one_byte", "QR", "A"},
                    DecodeRow{"leftover_bits_two_bytes", "QUJ", "AB"}, DecodeRow{"three_bytes", "QUJD", "ABC"},
                    DecodeRow{"url_safe_characters", "-_8", "\xfb\xff"},
                    DecodeRow{"length_one_mod_four", "QUJDR", std::nullopt},
                    DecodeRow{"single_character", "Q", std::nullopt},
                    DecodeRow{"padding_short_of_group", "QQ=", std::nullopt},
                    DecodeRow{"padding_after_full_group", "QUJD==", std::nullopt},
                    DecodeRow{"one_pad_after_full_group", "QUJD=", std::nullopt},
                    DecodeRow{"three_pads", "Q===", std::nullopt}, DecodeRow{"only_padding", "====", std::nullopt},
                    DecodeRow{"padding_inside", "QQ==QUJD", std::nullopt}, DecodeRow{"plus", "+/8", std::nullopt},
                    DecodeRow{"blank", "QU JD", std::nullopt}, DecodeRow{"line_feed", "QUJD\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// For "-_8", '-' is 62 and '_' is 63, and '8' is 60, giving bits 111110 111111 111100. That reads
// as 0xfb 0xff with two zero bits left over. Output never carries padding.
TEST(B64urlEncode, WritesUnpaddedUrlSafeText) {
  EXPECT_EQ(b64url_encode(to_bytes("")), "");
  EXPECT_EQ(b64url_encode(to_bytes("A")), "QQ");
  EXPECT_EQ(b64url_encode(to_bytes("AB")), "QUI");
  EXPECT_EQ(b64url_encode(to_bytes("ABC")), "QUJD");
  EXPECT_EQ(b64url_encode(to_bytes("\xfb\xff")), "-_8");
}

// ---- Tokens ----

struct TokenRow {
  std::string name;
  // True when parse_token must return a token for the vector's text under the vector's label.
  bool accepted = false;
};

// The rows fix the grammar's limits: at most 20 lines, a signature of 8 to 80 bytes, and 2048
// bytes for a credential but more for a list. UTF-8 validity of values is not checked at this
// level.
const std::vector<TokenRow> kTokenRows = {
    {"basic", true},
    {"label_only", true},
    {"trailing_line_feed", false},
    {"equals_first", false},
    {"no_equals", false},
    {"blank_line", false},
    {"crlf_lines", false},
    {"carriage_return_in_value", false},
    {"repeated_key_equal_values", false},
    {"twenty_lines", true},
    {"twenty_one_lines", false},
    {"wrong_label", false},
    {"label_with_blank", false},
    {"list_label", true},
    {"signature_7_bytes", false},
    {"signature_8_bytes", true},
    {"signature_80_bytes", true},
    {"signature_81_bytes", false},
    {"invalid_utf8_byte", true},
    {"invalid_utf8_cut_sequence", true},
    {"invalid_utf8_surrogate", true},
    {"invalid_utf8_overlong", true},
    {"valid_utf8", true},
    {"unpadded", true},
    {"padded", true},
    {"leftover_bits", true},
    {"length_one_mod_four", false},
    {"padding_short", false},
    {"padding_long", false},
    {"padding_inside", false},
    {"standard_alphabet", false},
    {"no_dot", false},
    {"two_dots", false},
    {"blank_inside", false},
    {"credential_2048_bytes", true},
    {"credential_2049_bytes", false},
    {"list_2049_bytes", true},
};

TEST(ParseToken, FollowsTheIssuersGrammarAndSizes) {
  // Equal counts, together with vector_named aborting on an unknown name, mean a newly issued
  // vector cannot go untested unnoticed.
  ASSERT_EQ(kTokenRows.size(), vectors()["tokens"].size()) << "every issued token has a row";
  for (const TokenRow& row : kTokenRows) {
    SCOPED_TRACE(row.name);
    const Json& v = vector_named("tokens", row.name);
    auto token = parse_token(v["text"].get<std::string>(), v["label"].get<std::string>());
    ASSERT_EQ(token.has_value(), row.accepted);
    if (!token) continue;
    TokenFields want;
    // Expected fields are rebuilt in the issuer's order, so the comparison also checks that
    // parse_token keeps fields in text order.
    for (const Json& field : v["fields"]) want.emplace_back(field[0], field[1]);
    EXPECT_EQ(token->fields, want);
  }
}

// Padded, unpadded and leftover-bit encodings of one token must give identical body and signature
// bytes, so none of them can be told apart after parsing.
TEST(ParseToken, PaddingAndLeftoverBitsReadTheSameBytes) {
  auto unpadded = parse_token(vector_named("tokens", "unpadded")["text"].get<std::string>(), kCredentialLabel);
  ASSERT_TRUE(unpadded.has_value());
  for (const char* name : {"padded", "leftover_bits"}) {
    auto other = parse_token(vector_named("tokens", name)["text"].get<std::string>(), kCredentialLabel);
    ASSERT_TRUE(other.has_value()) << name;
    EXPECT_EQ(other->body, unpadded->body) << name;
    EXPECT_EQ(other->signature, unpadded->signature) << name;
  }
}

// The same 2049-byte length is accepted under the revocation label, while the table shows
// credential_2049_bytes refused under the credential label. This test pins the sizes that make
// that contrast meaningful.
TEST(ParseToken, CapsDependOnTheExpectedLabel) {
  const std::string list_2049 = vector_named("tokens", "list_2049_bytes")["text"];
  ASSERT_EQ(list_2049.size(), 2049u);
  EXPECT_TRUE(parse_token(list_2049, kRevocationLabel).has_value());
  const std::string credential_2048 = vector_named("tokens", "credential_2048_bytes")["text"];
  ASSERT_EQ(credential_2048.size(), 2048u);
  EXPECT_EQ(vector_named("tokens", "credential_2049_bytes")["text"].get<std::string>().size(), 2049u);
}

struct FieldIntRow {
  std::string name;
  std::string value;
  // nullopt means field_int must refuse the text.
  std::optional<std::int64_t> want;
};

class FieldInt : public testing::TestWithParam<FieldIntRow> {};

TEST_P(FieldInt, ReadsSignedDecimalsByValue) {
  const TokenFields fields = {{"iat", GetParam().value}};
  EXPECT_EQ(field_int(fields, "iat"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldInt,
    testing::Values(FieldIntRow{"plus", "+42", 42}, FieldIntRow{"minus", "-7", -7}, FieldIntRow{"zero", "0", 0},
                    FieldIntRow{"minus_zero", "-0", 0}, FieldIntRow{"leading_zeros", "007", 7},
                    FieldIntRow{"many_leading_zeros", "000000000000000000000042", 42},
                    FieldIntRow{"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    FieldIntRow{"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    FieldIntRow{"one_above_largest", "9223372036854775808", std::nullopt},
                    FieldIntRow{"one_below_smallest", "-9223372036854775809", std::nullopt},
                    FieldIntRow{"twenty_digits", "99999999999999999999", std::nullopt},
                    FieldIntRow{"empty", "", std::nullopt}, FieldIntRow{"lone_plus", "+", std::nullopt},
                    FieldIntRow{"lone_minus", "-", std::nullopt}, FieldIntRow{"two_signs", "+-1", std::nullopt},
                    FieldIntRow{"blank_between", "4 2", std::nullopt}, FieldIntRow{"blank_before", " 42", std::nullopt},
                    FieldIntRow{"hex", "0x10", std::nullopt}, FieldIntRow{"fraction", "1.5", std::nullopt},
                    FieldIntRow{"arabic_indic_digit", "\xd9\xa1", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// field_int ignores keys that are not three characters long, even when they are present, while
// field_str reads keys of any length. Both return nullopt for an absent key.
TEST(FieldInt, ReadsOnlyThreeLetterKeys) {
  const TokenFields fields = {{"ab", "1"}, {"abcd", "2"}, {"abc", "3"}};
  EXPECT_EQ(field_int(fields, "ab"), std::nullopt);
  EXPECT_EQ(field_int(fields, "abcd"), std::nullopt);
  EXPECT_EQ(field_int(fields, "abc"), 3);
  EXPECT_EQ(field_int(fields, "xyz"), std::nullopt);
  EXPECT_EQ(field_str(fields, "abcd"), "2");
  EXPECT_EQ(field_str(fields, "x"), std::nullopt);
}

// ---- Keys and roots ----

TEST(KeyId, NamesKeysByTheirDerBytes) {
  // key_id is computed from the DER bytes. The root map is keyed by the same id, which the issuer
  // also records.
  EXPECT_EQ(key_id(decode(vectors()["d1_key"].get<std::string>())), "5cd252fb0ce89324");
  ASSERT_EQ(test_roots().size(), 1u);
  EXPECT_EQ(test_roots().begin()->first, vectors()["key_ids"]["root"]);
  // The padded form of the same key names the same key.
  auto padded = root_keys_from_text(vectors()["root_key"].get<std::string>() + "==");
  ASSERT_TRUE(padded.has_value());
  // Padding is stripped before decoding, so the padded text names the same key and gives an equal
  // map.
  EXPECT_EQ(*padded, test_roots());
}

TEST(RootKeysFromText, TakesOneValidP256KeyText) {
  const std::string text = vectors()["root_key"];
  // A P-256 public key in DER form is 91 bytes. 91 = 3·30 + 1, so it encodes to 30·4 + 2 = 122
  // unpadded characters.
  ASSERT_EQ(text.size(), 122u);
  // Surrounding white space, including CR LF, is trimmed before decoding.
  EXPECT_EQ(root_keys_from_text(" \n" + text + "\r\n"), test_roots());
  Bytes key = decode(text);
  ASSERT_EQ(key.size(), 91u);
  Bytes off_curve = key;
  // Flipping a bit of the final coordinate byte moves the point off the curve. Flipping byte 5
  // breaks the DER header instead, while the length stays 91.
  off_curve[90] ^= 1;
  Bytes wrong_header = key;
  wrong_header[5] ^= 1;
  // 121 characters is 1 mod 4 and cannot decode. 120 decodes to 90 bytes, and "AAAA" adds 3 zero
  // bytes for 94; each is the wrong length. Empty and non-key texts are refused as well.
  for (const std::string& bad : {std::string(), text.substr(0, 121), text.substr(0, 120), text + "AAAA",
                                 b64url_encode(off_curve), b64url_encode(wrong_header), std::string("not a key")}) {
    EXPECT_FALSE(root_keys_from_text(bad).has_value()) << bad;
  }
}

// ---- Credentials ----

struct CredentialRow {
  std::string name;
  std::string_view error;  // kAccepted when the badge verifies
};

// A bundle is one or two appointments followed by the credential, separated by '~'. The rows give
// exact boundaries: a 600-second tolerance at both ends of each validity window, iat strictly
// below exp, serials of at most 64 characters, and appointments refused as a whole with a single
// text.
const std::vector<CredentialRow> kCredentialRows = {
    {"one_appointment", kAccepted},
    {"two_appointments", kAccepted},
    {"white_space_around", kAccepted},
    {"padded_to_2048_bytes", kAccepted},
    {"padded_to_2049_bytes", kTooLong},
    {"credential_alone", kNotCredential},
    {"white_space_only", kNotCredential},
    {"three_appointments", kNotCredential},
    {"empty_piece", kIssuerInvalid},
    {"other_root", kIssuerInvalid},
    {"appointment_iss_unknown", kIssuerInvalid},
    {"appointment_typ_official", kIssuerInvalid},
    {"appointment_typ_missing", kIssuerInvalid},
    {"appointment_expired_601", kIssuerInvalid},
    {"appointment_expired_600", kAccepted},
    {"appointment_future_601", kIssuerInvalid},
    {"appointment_future_600", kAccepted},
    {"appointment_iat_negative", kIssuerInvalid},
    {"appointment_iat_equals_exp", kIssuerInvalid},
    {"appointment_sub_90_bytes", kIssuerInvalid},
    {"appointment_sub_wrong_header", kIssuerInvalid},
    {"appointment_sub_off_curve", kIssuerInvalid},
    {"appointment_bad_serial", kIssuerInvalid},
    {"appointment_delegate_2", kIssuerInvalid},
    {"appointment_delegate_empty", kIssuerInvalid},
    {"appointment_account_31_bytes", kIssuerInvalid},
    {"appointment_signed_by_issuer", kIssuerInvalid},
    {"revoked_appointment_bare", kIssuerInvalid},
    {"revoked_appointment_scoped", kIssuerInvalid},
    {"revoked_appointment_other_scope", kAccepted},
    {"delegate_absent_then_second", kIssuerInvalid},
    {"delegate_zero_then_second", kIssuerInvalid},
    {"second_delegate_one", kIssuerInvalid},
    {"second_delegate_zero", kAccepted},
    {"second_without_account", kIssuerInvalid},
    {"second_exp_after_first", kIssuerInvalid},
    {"second_exp_equals_first", kAccepted},
    {"second_iss_is_root", kIssuerInvalid},
    {"second_signed_by_root", kIssuerInvalid},
    {"second_signed_by_stranger", kIssuerInvalid},
    {"revoked_second_bare", kIssuerInvalid},
    {"revoked_second_scoped", kIssuerInvalid},
    {"revoked_first_under_second", kIssuerInvalid},
    {"credential_two_dots", kMalformed},
    {"credential_wrong_label", kMalformed},
    {"credential_typ_missing", kBadSignature},
    {"credential_typ_issuer", kBadSignature},
    {"credential_iss_other_key", kBadSignature},
    {"credential_iss_missing", kBadSignature},
    {"credential_signed_by_root", kBadSignature},
    {"sig_padded_integers", kAccepted},
    {"sig_high_s", kAccepted},
    {"sig_long_form_length", kBadSignature},
    {"sig_trailing_byte", kBadSignature},
    {"exp_after_issuer", kExpired},
    {"exp_equals_issuer", kAccepted},
    {"iat_future_600", kAccepted},
    {"iat_future_601", kExpired},
    {"exp_past_600", kAccepted},
    {"exp_past_601", kExpired},
    {"iat_missing", kExpired},
    {"exp_not_a_number", kExpired},
    {"iat_equals_exp", kExpired},
    {"iat_negative", kExpired},
    {"iat_leading_zeros", kAccepted},
    {"serial_64", kAccepted},
    {"serial_65", kBadSerial},
    {"serial_with_dot", kBadSerial},
    {"serial_empty", kBadSerial},
    {"serial_missing", kBadSerial},
    {"revoked_bare", kRevoked},
    {"revoked_scoped", kRevoked},
    {"revoked_other_scope", kAccepted},
    {"sub_missing", kBadSubject},
    {"sub_not_base64", kBadSubject},
    {"sub_31_bytes", kOtherAccount},
    {"sub_other_account", kOtherAccount},
    {"name_blank", kNoName},
    {"name_missing", kNoName},
    {"name_with_blanks", kAccepted},
    {"name_long", kAccepted},
    {"role_absent", kAccepted},
    {"role_blank", kAccepted},
    {"role_30_chars", kAccepted},
    {"gender_male_upper", kAccepted},
    {"gender_unknown", kAccepted},
    {"gender_absent", kAccepted},
    {"order_expired_before_serial", kExpired},
    {"order_signature_before_expiry", kBadSignature},
    {"order_revoked_before_account", kRevoked},
    {"order_account_before_name", kOtherAccount},
    {"order_serial_before_subject", kBadSerial},
    {"order_chain_before_malformed", kIssuerInvalid},
    {"order_length_before_pieces", kTooLong},
};

TEST(VerifyCredential, GivesTheFirstFailingChecksText) {
  // Same count guard as the token table: each credential vector must have exactly one row.
  ASSERT_EQ(kCredentialRows.size(), vectors()["credentials"].size()) << "every issued bundle has a row";
  for (const CredentialRow& row : kCredentialRows) {
    SCOPED_TRACE(row.name);
    const Json& v = vector_named("credentials", row.name);
    auto badge = verify_vector(v);
    if (row.error == kAccepted) {
      ASSERT_TRUE(badge.has_value()) << badge.error().detail;
      ASSERT_FALSE(v["badge"].is_null()) << "the issuer describes every badge it expects to verify";
      const OfficialBadge want = badge_from_json(v["badge"]);
      // The name, role and gender are compared one by one first, so a failure points at the field
      // before the whole-struct comparison.
      EXPECT_EQ(badge->name, want.name);
      EXPECT_EQ(badge->role, want.role);
      EXPECT_EQ(badge->gender, want.gender);
      EXPECT_EQ(*badge, want);
    } else {
      ASSERT_FALSE(badge.has_value());
      EXPECT_EQ(badge.error().detail, row.error);
    }
  }
}

// Each tampered vector changes one field or one signature byte of one token, with no revocations
// in play. A change in either appointment gives the issuer text, and a change in the credential
// gives the signature text.
TEST(VerifyCredential, RefusesEveryChangedFieldAndSignatureByte) {
  std::set<std::string> parts;
  std::size_t signature_bytes = 0;
  for (const Json& v : vectors()["tampered"]) {
    const std::string name = v["name"];
    SCOPED_TRACE(name);
    const std::string part = v["part"];
    parts.insert(part);
    if (name.find("_signature_byte_") != std::string::npos) ++signature_bytes;
    auto badge = verify_credential(test_roots(), v["bundle"].get<std::string>(), test_account(), {}, vector_now());
    ASSERT_FALSE(badge.has_value());
    EXPECT_EQ(badge.error().detail, part == "credential" ? kBadSignature : kIssuerInvalid);
  }
  // The part set must be exactly these three, so no token goes untampered.
  EXPECT_THAT(parts, testing::ElementsAre("appointment0", "appointment1", "credential"));
  // Every field of the three tokens (9 + 8 + 9) and every byte of their signatures (70 to 72 each).
  EXPECT_EQ(vectors()["tampered"].size() - signature_bytes, 26u);
  EXPECT_GE(signature_bytes, 3u * 70);
}

TEST(VerifyCredential, ChecksTheExpectedAccount) {
  const Json& v = vector_named("credentials", "one_appointment");
  const std::string bundle = v["bundle"];
  Bytes other = test_account();
  other[0] ^= 1;
  // A one-bit change, an empty account and a 31-byte account all give the same account error. A
  // length mismatch therefore does not fall through to another check.
  for (const Bytes& account : {other, Bytes{}, Bytes(31, 1)}) {
    auto badge = verify_credential(test_roots(), bundle, account, {}, vector_now());
    ASSERT_FALSE(badge.has_value());
    EXPECT_EQ(badge.error().detail, kOtherAccount);
  }
}

// The issuer chain only verifies under the root that signed the first appointment. Both a
// different root and no roots at all give the issuer text.
TEST(VerifyCredential, NeedsTheRootThatAppointedTheIssuer) {
  auto other_roots = root_keys_from_text(vectors()["other_root_key"].get<std::string>());
  ASSERT_TRUE(other_roots.has_value());
  auto badge =
      verify_credential(*other_roots, vector_named("credentials", "two_appointments")["bundle"].get<std::string>(),
                        test_account(), {}, vector_now());
  ASSERT_FALSE(badge.has_value());
  EXPECT_EQ(badge.error().detail, kIssuerInvalid);
  auto none = verify_credential(RootKeys{}, vector_named("credentials", "one_appointment")["bundle"].get<std::string>(),
                                test_account(), {}, vector_now());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().detail, kIssuerInvalid);
}

TEST(VerifyAppointmentChain, ReportsTheLastAppointment) {
  const std::string bundle = vector_named("credentials", "two_appointments")["bundle"];
  // The credential follows the last '~', so the chain is everything before it. The first
  // appointment is everything before the first '~'.
  const std::string chain = bundle.substr(0, bundle.rfind('~'));
  const std::string first = chain.substr(0, chain.find('~'));
  const auto& ids = vectors()["key_ids"];

  // With one appointment, the chain resolves to the first issuer, which may delegate and is bound
  // to the all-7 account the issuer used.
  auto issuer = verify_appointment_chain(test_roots(), first, {}, vector_now(), ValidityWindow::kChecked);
  ASSERT_TRUE(issuer.has_value());
  EXPECT_EQ(issuer->name, "City Hall");
  EXPECT_EQ(issuer->serial, "A0-city");
  EXPECT_TRUE(issuer->may_delegate);
  EXPECT_EQ(key_id(issuer->key), ids["issuer"]);
  ASSERT_TRUE(issuer->account.has_value());
  EXPECT_EQ(*issuer->account, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));

  // With two appointments, the last one wins. Its serials hold each appointment's serial twice:
  // bare, and prefixed by the id of the key that signed it. A0 is signed by the root and A1 by the
  // issuer.
  auto sub = verify_appointment_chain(test_roots(), chain, {}, vector_now(), ValidityWindow::kChecked);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->name, "Ward Office");
  EXPECT_EQ(sub->serial, "A1-ward");
  EXPECT_FALSE(sub->may_delegate);
  EXPECT_EQ(key_id(sub->key), ids["sub_issuer"]);
  const std::string root_id = ids["root"], issuer_id = ids["issuer"];
  EXPECT_THAT(sub->serials, UnorderedElementsAreArray({std::string("A0-city"), root_id + ":A0-city",
                                                       std::string("A1-ward"), issuer_id + ":A1-ward"}));

  // A chain padded past 2048 bytes is refused before it is trimmed.
  EXPECT_FALSE(verify_appointment_chain(test_roots(), chain + std::string(2049 - chain.size(), ' '), {}, vector_now(),
                                        ValidityWindow::kChecked)
                   .has_value());
  // Long expired: refused for credentials, still read for lists.
  const std::string expired = vector_named("lists", "issuer_appointment_long_expired")["text"];
  const std::string old_chain = expired.substr(0, expired.rfind('~'));
  // kChecked applies the validity window, and kIgnored skips it. An issuer list whose appointment
  // has long expired can therefore still be read and trusted for its signer.
  EXPECT_FALSE(verify_appointment_chain(test_roots(), old_chain, {}, vector_now(), ValidityWindow::kChecked));
  EXPECT_TRUE(verify_appointment_chain(test_roots(), old_chain, {}, vector_now(), ValidityWindow::kIgnored));
}

TEST(IsRevoked, MatchesEveryTextOfTheBadgeAndItsChain) {
  auto badge = verify_vector(vector_named("credentials", "two_appointments"));
  ASSERT_TRUE(badge.has_value());
  const auto& ids = vectors()["key_ids"];
  const std::string root_id = ids["root"], issuer_id = ids["issuer"], sub_id = ids["sub_issuer"];
  EXPECT_FALSE(is_revoked(*badge, {}));
  // A badge is revoked by its own serial or any appointment serial, either bare or scoped by the
  // key that signed that token.
  for (const std::string& text : {std::string("C-0001"), sub_id + ":C-0001", std::string("A1-ward"),
                                  issuer_id + ":A1-ward", std::string("A0-city"), root_id + ":A0-city"}) {
    EXPECT_TRUE(is_revoked(*badge, TextSet{text})) << text;
  }
  // Matching is exact. A serial scoped to the wrong signer, a different case or a trailing space
  // does not revoke.
  for (const std::string& text : {root_id + ":C-0001", issuer_id + ":C-0001", root_id + ":A1-ward",
                                  std::string("c-0001"), std::string("C-0001 ")}) {
    EXPECT_FALSE(is_revoked(*badge, TextSet{text})) << text;
  }
}

// The tolerance test is exp + 600 >= now and iat <= now + 600, computed without overflow. With exp
// at the int64 maximum, now = kMax still passes. With exp = 1, now 601 passes and 602 fails.
TEST(WithinValidity, SaturatesAtTheIntegerLimits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const TokenFields all_time = {{"iat", "0"}, {"exp", "9223372036854775807"}};
  EXPECT_TRUE(within_validity(all_time, kMax));
  EXPECT_TRUE(within_validity(all_time, 0));
  EXPECT_FALSE(within_validity(all_time, kMin));  // issued 0, far after now + 600
  const TokenFields early = {{"iat", "0"}, {"exp", "1"}};
  EXPECT_TRUE(within_validity(early, 601));
  EXPECT_FALSE(within_validity(early, 602));
  // A missing exp is never within validity.
  EXPECT_FALSE(within_validity({{"iat", "0"}}, 0));
}

TEST(NowSecs, CountsWholeSecondsFromTheEpoch) {
  using namespace std::chrono;
  // Whole seconds are truncated, so 1999 ms gives 1. Times before the epoch clamp to 0 rather than
  // going negative.
  EXPECT_EQ(now_secs(system_clock::time_point{}), 0);
  EXPECT_EQ(now_secs(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(now_secs(system_clock::time_point{} - seconds(5)), 0);
}

// Full Unicode lowercasing, not per-byte ASCII, so multi-byte capitals are lowered too.
TEST(LowerCaseRole, UsesTheRootLocale) {
  EXPECT_EQ(lower_case_role("Official"), "official");
  EXPECT_EQ(lower_case_role("Harbor RANGER"), "harbor ranger");
  EXPECT_EQ(lower_case_role("\xc3\x9c"
                            "BER"),
            "\xc3\xbc"
            "ber");
  // Turkish rules would give a dotless i; the root locale keeps the dot as a combining mark.
  EXPECT_EQ(lower_case_role("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(lower_case_role("I"), "i");
  EXPECT_EQ(invalid_appointment_error(), "Invalid issuer appointment");
}

// ---- Revocation lists ----

struct ListRow {
  std::string name;
  // True when parse_revocation_list must return a list for the text under the test roots.
  bool accepted = false;
};

// Rows pin the list rules. ver must be a positive int64, and a plus sign or leading zeros are
// allowed. The signer must be the root or match the issuer chain that comes with the list. A
// credential label is refused, and so are four pieces. The size cap is 65536 bytes.
const std::vector<ListRow> kListRows = {
    {"root_entries", true},
    {"root_revoked_absent", true},
    {"root_ver_plus", true},
    {"root_ver_max", true},
    {"root_ver_leading_zeros", true},
    {"root_ver_zero", false},
    {"root_ver_negative", false},
    {"root_ver_letters", false},
    {"root_ver_too_big", false},
    {"root_ver_missing", false},
    {"root_iss_unknown", false},
    {"root_signed_by_other_key", false},
    {"credential_label", false},
    {"issuer_entries", true},
    {"issuer_white_space_around", true},
    {"issuer_appointment_long_expired", true},
    {"issuer_iss_mismatch", false},
    {"issuer_signed_by_root", false},
    {"issuer_under_other_root", false},
    {"sub_issuer_entries", true},
    {"four_pieces", false},
    {"revokes_credential", true},
    {"issuer_revokes_second_appointment", true},
    {"root_v3_a", true},
    {"root_v3_b", true},
    {"root_v2", true},
    {"list_65536_bytes", true},
    {"list_65537_bytes", false},
};

// A failed parse records a test failure and returns an empty list, so the calling test still runs
// its own checks.
RevocationList parsed_list(std::string_view name) {
  auto list = parse_revocation_list(test_roots(), vector_named("lists", name)["text"].get<std::string>());
  EXPECT_TRUE(list.has_value()) << name;
  return list.value_or(RevocationList{});
}

TEST(ParseRevocationList, ReadsTheIssuersLists) {
  ASSERT_EQ(kListRows.size(), vectors()["lists"].size()) << "every issued list has a row";
  for (const ListRow& row : kListRows) {
    SCOPED_TRACE(row.name);
    const Json& v = vector_named("lists", row.name);
    const std::string text = v["text"];
    auto list = parse_revocation_list(test_roots(), text);
    ASSERT_EQ(list.has_value(), row.accepted);
    if (!list) continue;
    EXPECT_EQ(list->iss, v["label"]);
    EXPECT_EQ(list->ver, v["ver"]);
    EXPECT_EQ(list->revoked, text_set(v["revoked"]));
    // The stored token is the trimmed text, so white space around a list does not change what is
    // reinstalled or digested.
    EXPECT_EQ(list->token, trim_white_space(text));
  }
}

TEST(ParseRevocationList, TakesBundlesUpTo65536BytesBeforeTrimming) {
  // Both lengths are raw sizes, so the table's accept/refuse pair for these vectors shows the
  // 65536 cap applies before trimming.
  EXPECT_EQ(vector_named("lists", "list_65536_bytes")["text"].get<std::string>().size(), 65536u);
  EXPECT_EQ(vector_named("lists", "list_65537_bytes")["text"].get<std::string>().size(), 65537u);
}

TEST(CollectRevoked, SkipsBlankPiecesAndScopesIssuerLists) {
  // Pieces that are empty or only white space are dropped, and duplicates collapse. Pieces that
  // are kept are not trimmed, so " B" keeps its blank.
  EXPECT_THAT(collect_revoked("root", "A,B,, ,C"), UnorderedElementsAreArray({"A", "B", "C"}));
  // Under the "root" label entries stay bare; under any other label each gets that label and ':'
  // as a prefix.
  EXPECT_THAT(collect_revoked("0123456789abcdef", "A, B"),
              UnorderedElementsAreArray({"0123456789abcdef:A", "0123456789abcdef: B"}));
  EXPECT_TRUE(collect_revoked("root", "").empty());
  EXPECT_TRUE(collect_revoked("root", " ,\t,\xc2\xa0").empty());
  EXPECT_THAT(collect_revoked("root", "A,A"), UnorderedElementsAreArray({"A"}));
}

// Lists are kept per signer label. A strictly higher ver replaces the installed list, an equal ver
// keeps the first, and a lower ver is refused.
TEST(AdoptList, KeepsTheNewestVersionPerSigner) {
  InstalledLists lists;
  EXPECT_EQ(adopt_list(lists, parsed_list("root_v3_a")), ListAdoption::kAdopted);
  // Same version, other entries: the first one installed stays.
  EXPECT_EQ(adopt_list(lists, parsed_list("root_v3_b")), ListAdoption::kSameVersion);
  EXPECT_EQ(lists.at("root").revoked, TextSet{"A"});
  EXPECT_EQ(adopt_list(lists, parsed_list("root_v2")), ListAdoption::kOlder);
  EXPECT_EQ(lists.at("root").ver, 3);
  EXPECT_EQ(adopt_list(lists, parsed_list("revokes_credential")), ListAdoption::kAdopted);
  EXPECT_EQ(lists.at("root").ver, 7);
  EXPECT_EQ(adopt_list(lists, parsed_list("issuer_entries")), ListAdoption::kAdopted);
  ASSERT_EQ(lists.size(), 2u);
  // Labels in byte order: key ids (digits and a-f) before "root".
  EXPECT_EQ(revocation_tokens(lists), (std::vector<std::string>{lists.begin()->second.token, lists.at("root").token}));
  EXPECT_EQ(lists.begin()->first, vectors()["key_ids"]["issuer"]);
  const std::string issuer_id = vectors()["key_ids"]["issuer"];
  // revoked_serials unions every installed list. The root's v7 list replaced v3, so "A" from v3 is
  // gone.
  EXPECT_EQ(revoked_serials(lists), (TextSet{"C-0001", issuer_id + ":A", issuer_id + ": B"}));
}

// Each token is installed as a list under labels "0", "1", … with ver 1, in array order. Only the
// tokens feed the digest, which must match the issuer's. The two fixed inputs pin the digest even
// if the vector file changes.
TEST(RevocationDigest, MatchesTheIssuersDigests) {
  EXPECT_EQ(revocation_digest({}), "");
  auto installed = [](const Json& tokens) {
    InstalledLists lists;
    int label = 0;
    for (const Json& token : tokens) {
      lists.emplace(std::to_string(label++), RevocationList{.iss = {}, .token = token, .revoked = {}, .ver = 1});
    }
    return lists;
  };
  for (const Json& row : vectors()["digests"]) {
    EXPECT_EQ(revocation_digest(installed(row["tokens"])), row["digest"]) << row["tokens"].dump();
  }
  EXPECT_EQ(revocation_digest(installed(Json::array({"b.x", "a.y"}))), "adbe5faab32f");
  EXPECT_EQ(revocation_digest(installed(Json::array({"root.sig"}))), "29d18e5b0ee2");
}

// Lists are adopted in each order that next_permutation reaches from the row's order. Every order
// must adopt every list and give the same digest.
TEST(RevocationDigest, DependsOnTheInstalledSetNotTheOrder) {
  for (const Json& row : vectors()["list_digests"]) {
    std::vector<std::string> names = row["lists"];
    do {
      InstalledLists lists;
      for (const std::string& name : names) ASSERT_EQ(adopt_list(lists, parsed_list(name)), ListAdoption::kAdopted);
      EXPECT_EQ(revocation_digest(lists), row["digest"]);
    } while (std::next_permutation(names.begin(), names.end()));
  }
}

TEST(RevocationLists, RevokeCredentialsThroughTheirSerials) {
  const std::string one = vector_named("credentials", "one_appointment")["bundle"];
  const std::string two = vector_named("credentials", "two_appointments")["bundle"];
  struct Case {
    std::string list;
    std::string_view one_error;
    std::string_view two_error;
  };
  // Bare serials hit both bundles. Entries scoped to the sub-issuer hit only the two-appointment
  // bundle. Revoking the second appointment breaks that bundle's chain. The root's entries touch
  // neither.
  for (const Case& c : {Case{"revokes_credential", kRevoked, kRevoked},   // bare serial
                        Case{"sub_issuer_entries", kAccepted, kRevoked},  // scoped to the sub-issuer
                        Case{"issuer_revokes_second_appointment", kAccepted, kIssuerInvalid},  // chain
                        Case{"root_entries", kAccepted, kAccepted}}) {
    SCOPED_TRACE(c.list);
    InstalledLists lists;
    ASSERT_EQ(adopt_list(lists, parsed_list(c.list)), ListAdoption::kAdopted);
    const TextSet revoked = revoked_serials(lists);
    for (const auto& [bundle, error] : {std::pair{one, c.one_error}, std::pair{two, c.two_error}}) {
      auto badge = verify_credential(test_roots(), bundle, test_account(), revoked, vector_now());
      EXPECT_EQ(badge.has_value() ? kAccepted : std::string_view(badge.error().detail), error);
      auto unrevoked = verify_credential(test_roots(), bundle, test_account(), {}, vector_now());
      ASSERT_TRUE(unrevoked.has_value());
      // A list installed later drops a badge verified earlier by the same texts.
      EXPECT_EQ(is_revoked(*unrevoked, lists.begin()->second.revoked), error != kAccepted);
    }
  }
}

}  // namespace
}  // namespace korvane::core
