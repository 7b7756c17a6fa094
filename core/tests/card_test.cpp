/*
 * Tests signed peer cards: building a card body from a profile, signing it, and decoding the
 * result into a PeerCard. A card is the body text, then a line feed, then a base64 signature over
 * the exact body bytes. decode_card checks the size, the separator, the signature, the version and
 * the two keys before it reads the optional members with their defaults, cuts and normalisations.
 * Most cases write bodies by hand through the fixture and sign them with Alice's key, so only the
 * reading rule under test decides. The last test covers shown_name, which turns a stored name into
 * text for display.
 */
#include "korvane/core/card.hpp"

#include <gtest/gtest.h>

#include "crypto_vectors.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::core {
namespace {

using namespace testing_vectors;

// Bodies written by hand, each signed with Alice's key so that only the rule under test decides.
class CardFixture : public testing::Test {
 public:
  // k and p are Alice's X25519 key and SPKI as base64, the exact text every hand-written body
  // places under k and p; KeyUnpadded drops k's final padding character.
  Identity alice = alice_identity();
  std::string k = encode_base64(alice.x25519_public);
  std::string p = encode_base64(alice.spki);

  // {"v":2,"k":…,"p":… <extra>}
  std::string body(std::string_view extra = "") const {
    // Extra members go just before the closing brace, so they must begin with a comma;
    // body(R"(,"n":"Ada")") gives {"v":2,"k":…,"p":…,"n":"Ada"}.
    return R"({"v":2,"k":")" + k + R"(","p":")" + p + "\"" + std::string(extra) + "}";
  }
  std::optional<PeerCard> decode_signed(std::string_view body_text) const {
    // The text is signed exactly as given, so its white space and member order become part of the
    // signed bytes.
    const std::string card = sign_card(alice, body_text);
    return decode_card(as_bytes(card));
  }
};

TEST_F(CardFixture, OwnCardRoundTrips) {
  const CardProfile profile{.name = "Ada Lovelace",
                            .emoji = "\U0001F98A",
                            .color = 5,
                            .status = "busy",
                            .gender = "f",
                            .interests = {"chess", "tea"},
                            .visible = false};
  Json contributions = Json::object();
  contributions["gm"] = "chess/1";
  contributions["rh"] = "abc";
  // own_card_body turns the profile, contributions and card version 7 into JSON, which is written
  // canonically before signing; decoding must recover every field, with visible false read back as
  // ghost and contributions as features.
  const std::string text = sign_card(alice, write_canonical_json(own_card_body(alice, profile, contributions, 7)));
  auto card = decode_card(as_bytes(text));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->id, alice.peer_id);
  EXPECT_EQ(card->x25519, alice.x25519_public);
  EXPECT_EQ(card->spki, alice.spki);
  EXPECT_EQ(card->card_version, 7);
  EXPECT_EQ(card->name, "Ada Lovelace");
  EXPECT_EQ(card->emoji, "\U0001F98A");
  EXPECT_EQ(card->color, 5);
  EXPECT_EQ(card->status, "busy");
  EXPECT_EQ(card->gender, "f");
  EXPECT_EQ(card->interests, (std::vector<std::string>{"chess", "tea"}));
  EXPECT_TRUE(card->ghost);
  EXPECT_EQ(card->features, (std::map<std::string, std::string>{{"gm", "chess/1"}, {"rh", "abc"}}));
  EXPECT_EQ(decode_card(as_bytes(text)), card);  // decoding is pure
}

TEST_F(CardFixture, OwnCardBodyKeepsItsMemberOrder) {
  const CardProfile profile{.name = std::string(40, 'a'),
                            .emoji = "e",
                            .color = -2,
                            .status = "s",
                            .gender = "m",
                            .interests = {"1", "2", "3", "4", "5", "6", "7"},
                            .visible = false};
  Json contributions = Json::object();
  contributions["gm"] = "chess/1";
  contributions["cr"] = "bundle";
  contributions["n"] = "Badge Name";
  contributions["g"] = "x";
  const std::string body_text = write_canonical_json(own_card_body(alice, profile, contributions, 65535));
  // Members keep insertion order, not key order. A contributed n replaces the profile name, a
  // contributed g replaces the gender, gh 1 marks the invisible profile, and only the first five
  // of the seven interests are joined. The other contributions follow in the order they were
  // added, and cv comes last.
  EXPECT_EQ(body_text, R"({"v":2,"k":")" + k + R"(","p":")" + p +
                           R"(","n":"Badge Name","e":"e","c":-2,"s":"s","g":"x","gh":1,"it":"1,2,3,4,5",)"
                           R"("gm":"chess/1","cr":"bundle","cv":65535})");
}

TEST_F(CardFixture, OwnCardBodyCutsTheNameAndOmitsEmptyParts) {
  const CardProfile profile{.name = std::string(40, 'n'), .emoji = "e", .status = std::string(90, 's')};
  const std::string body_text = write_canonical_json(own_card_body(alice, profile, Json::object(), 0));
  // The 40-character name is cut to 32 and the 90-character status to 80. With no interests, it is
  // left out, and with visible at its default, gh is left out too, while the empty gender is still
  // written.
  EXPECT_EQ(body_text, R"({"v":2,"k":")" + k + R"(","p":")" + p + R"(","n":")" + std::string(32, 'n') +
                           R"(","e":"e","c":0,"s":")" + std::string(80, 's') + R"(","g":"","cv":0})");
}

TEST_F(CardFixture, SameBodyGivesTheSameCardText) {
  const std::string body_text = body();
  // For a given key and body, signing gives identical text every time.
  EXPECT_EQ(sign_card(alice, body_text), sign_card(alice, body_text));
}

TEST_F(CardFixture, SizeLimitIs16384Bytes) {
  // Pad an ignored member until the whole card is exactly 16384 bytes; signature lengths vary by
  // a few bytes, so adjust and sign again until it fits.
  std::size_t pad = 16000;
  std::string card;
  // Each pass signs again and shifts pad by the remaining gap. For example, if a 16000-byte pad
  // gives a 16250-byte card, pad grows by 134 to 16134. Twenty tries bound the loop in case the
  // signature length keeps moving.
  for (int tries = 0; tries < 20; ++tries) {
    card = sign_card(alice, body(R"(,"zz":")" + std::string(pad, 'x') + "\""));
    if (card.size() == kMaxCardSize) break;
    pad += kMaxCardSize - card.size();
  }
  ASSERT_EQ(card.size(), kMaxCardSize);
  EXPECT_TRUE(decode_card(as_bytes(card)));
  const std::string over = sign_card(alice, body(R"(,"zz":")" + std::string(pad + 1, 'x') + "\""));
  // One more pad byte should give exactly one byte over the limit; this ASSERT confirms the
  // signature length did not change before the refusal is checked.
  ASSERT_EQ(over.size(), kMaxCardSize + 1);
  EXPECT_FALSE(decode_card(as_bytes(over)));
}

TEST_F(CardFixture, OnlyTheLastLineFeedSeparates) {
  // A line feed inside the body is JSON white space.
  EXPECT_TRUE(decode_signed("{\n" + body().substr(1)));
  // Nothing may follow the signature: an extra line feed leaves an empty signature.
  EXPECT_FALSE(decode_card(as_bytes(sign_card(alice, body()) + "\n")));
  EXPECT_FALSE(decode_card(as_bytes(body())));  // no line feed at all
}

TEST_F(CardFixture, SignatureCoversTheExactBodyBytes) {
  const std::string good = sign_card(alice, body(R"(,"n":"Ada","s":"hi")"));
  ASSERT_TRUE(decode_card(as_bytes(good)));
  const std::size_t newline = good.rfind('\n');
  // Flipping the lowest bit of any byte before the separator must make the card fail, whether
  // through the signature or through the JSON.
  for (std::size_t i = 0; i < newline; ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decode_card(as_bytes(bad))) << "byte " << i;
  }
  // The same members in another order are other bytes.
  const std::string signature = good.substr(newline);
  // signature still begins with the line feed, so this concatenation is a complete card whose only
  // change is k placed before v.
  const std::string reordered = R"({"k":")" + k + R"(","v":2,"p":")" + p + R"(","n":"Ada","s":"hi"})";
  EXPECT_FALSE(decode_card(as_bytes(reordered + signature)));
  // Another key's signature over the same body.
  const std::string other = sign_card(bob_identity(), body(R"(,"n":"Ada","s":"hi")"));
  // The rfind keeps the separator with Bob's signature, so only the signing key differs from the
  // good card.
  EXPECT_FALSE(decode_card(as_bytes(good.substr(0, newline) + other.substr(other.rfind('\n')))));
}

TEST_F(CardFixture, SignatureMustBeCanonicalBase64OfStrictDer) {
  const std::string good = sign_card(alice, body());
  const std::size_t newline = good.rfind('\n');
  const std::string body_text = good.substr(0, newline);
  // The same DER bytes are re-encoded below in altered forms, so each refusal comes from the
  // encoding alone.
  const Bytes der = *decode_base64(good.substr(newline + 1));
  // Trailing byte after the DER sequence.
  Bytes trailing = der;
  trailing.push_back(0);
  // A single zero byte after the DER sequence must fail even though r and s inside are unchanged.
  EXPECT_FALSE(decode_card(as_bytes(body_text + "\n" + encode_base64(trailing))));
  // Unpadded and URL-safe forms of the same signature.
  EXPECT_FALSE(decode_card(
      as_bytes(body_text + "\n" + encode_base64(der, Base64Alphabet::kStandard, Base64Padding::kUnpadded))));
  // A space after the line feed makes the signature text something other than canonical base64.
  EXPECT_FALSE(decode_card(as_bytes(body_text + "\n " + good.substr(newline + 1))));
}

struct CardCase {
  std::string name;
  std::string extra;  // members after v, k, p
  bool valid = true;
  // check runs only for rows that decode; its default does nothing, so refusal rows leave it out.
  std::function<void(const PeerCard&)> check = [](const PeerCard&) {};
};

class DecodeCardMembers : public CardFixture, public testing::WithParamInterface<CardCase> {};

// A cv integer that fits in int64 but lies outside 0 to 65535 refuses the whole card. A fraction,
// a string or a number beyond int64 is ignored and reads as 0. A repeated member keeps its last
// value.
TEST_P(DecodeCardMembers, FollowTheReadingRules) {
  auto card = decode_signed(body(GetParam().extra));
  // The ASSERT stops a row that fails to decode before check would run on an empty card.
  ASSERT_EQ(card.has_value(), GetParam().valid);
  if (card) GetParam().check(*card);
}

// Builds count copies of a multi-byte piece, so that cuts can be checked by characters rather than
// bytes.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Forty distinct letters, so a cut at 32 shows exactly which letters survive.
const std::string kForty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCardMembers,
    testing::Values(
        CardCase{"Minimal", "", true,
                 [](const PeerCard& c) {
                   // A body with only v, k and p yields these defaults.
                   EXPECT_EQ(c.card_version, 0);
                   // Someone also replaces an n that is not a string or is only spaces; otherwise
                   // n is trimmed first and then cut to 32 characters, not bytes.
                   EXPECT_EQ(c.name, "Someone");
                   // The fallback emoji also replaces an empty or non-string e. A present e is cut
                   // to 8 characters but not trimmed, so " 123456789" becomes " 1234567".
                   EXPECT_EQ(c.emoji, "\U0001F642");
                   // c keeps any integer that fits in int64, negatives included; a fraction or a
                   // larger number reads as 0.
                   EXPECT_EQ(c.color, 0);
                   // s is cut to 80 characters and cr to 2048. g is trimmed and mapped to a short
                   // code, so " Female " reads as f and an unrecognised value such as other reads
                   // as empty.
                   EXPECT_TRUE(c.status.empty() && c.gender.empty() && c.credential.empty());
                   EXPECT_TRUE(c.interests.empty() && c.features.empty());
                   // Only the integer 1 under gh sets ghost; true, the string "1", 2 and 1.0 all
                   // leave it false.
                   EXPECT_FALSE(c.ghost);
                 }},
        CardCase{"CvMax", R"(,"cv":65535)", true, [](const PeerCard& c) { EXPECT_EQ(c.card_version, 65535); }},
        CardCase{"CvNegative", R"(,"cv":-1)", false}, CardCase{"Cv65536", R"(,"cv":65536)", false},
        CardCase{"CvInt64Max", R"(,"cv":9223372036854775807)", false},
        CardCase{"Cv2Pow63", R"(,"cv":9223372036854775808)", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.card_version, 0); }},
        CardCase{"CvFloat", R"(,"cv":1.5)", true, [](const PeerCard& c) { EXPECT_EQ(c.card_version, 0); }},
        CardCase{"CvString", R"(,"cv":"7")", true, [](const PeerCard& c) { EXPECT_EQ(c.card_version, 0); }},
        CardCase{"CvRepeatedKeepsLast", R"(,"cv":1,"cv":9)", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.card_version, 9); }},
        CardCase{"NameSpacesOnly", R"(,"n":"   ")", true, [](const PeerCard& c) { EXPECT_EQ(c.name, "Someone"); }},
        CardCase{"NameTrimmedThenCut", R"(,"n":"  )" + kForty + R"(  ")", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.name, kForty.substr(0, 32)); }},
        CardCase{"NameCutByCharacters", R"(,"n":")" + repeat("\u00e9", 40) + "\"", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.name, repeat("\u00e9", 32)); }},
        CardCase{"NameNotString", R"(,"n":5)", true, [](const PeerCard& c) { EXPECT_EQ(c.name, "Someone"); }},
        CardCase{"EmojiEmpty", R"(,"e":"")", true, [](const PeerCard& c) { EXPECT_EQ(c.emoji, "\U0001F642"); }},
        CardCase{"EmojiCutNotTrimmed", R"(,"e":" 123456789")", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.emoji, " 1234567"); }},
        CardCase{"EmojiNotString", R"(,"e":null)", true, [](const PeerCard& c) { EXPECT_EQ(c.emoji, "\U0001F642"); }},
        CardCase{"ColorNegative", R"(,"c":-3)", true, [](const PeerCard& c) { EXPECT_EQ(c.color, -3); }},
        CardCase{"ColorFloat", R"(,"c":2.5)", true, [](const PeerCard& c) { EXPECT_EQ(c.color, 0); }},
        CardCase{"ColorAboveInt64", R"(,"c":9223372036854775808)", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.color, 0); }},
        CardCase{"StatusCut", R"(,"s":")" + std::string(81, 's') + "\"", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.status, std::string(80, 's')); }},
        CardCase{"GenderNormalised", R"(,"g":" Female ")", true, [](const PeerCard& c) { EXPECT_EQ(c.gender, "f"); }},
        CardCase{"GenderUnknown", R"(,"g":"other")", true, [](const PeerCard& c) { EXPECT_EQ(c.gender, ""); }},
        CardCase{"GhostOne", R"(,"gh":1)", true, [](const PeerCard& c) { EXPECT_TRUE(c.ghost); }},
        CardCase{"GhostTrue", R"(,"gh":true)", true, [](const PeerCard& c) { EXPECT_FALSE(c.ghost); }},
        CardCase{"GhostString", R"(,"gh":"1")", true, [](const PeerCard& c) { EXPECT_FALSE(c.ghost); }},
        CardCase{"GhostTwo", R"(,"gh":2)", true, [](const PeerCard& c) { EXPECT_FALSE(c.ghost); }},
        CardCase{"GhostFloat", R"(,"gh":1.0)", true, [](const PeerCard& c) { EXPECT_FALSE(c.ghost); }},
        CardCase{"Interests", R"(,"it":",a,,b,c,d,e,f")", true,
                 [](const PeerCard& c) {
                   // Empty items between commas are dropped, and only the first five of the
                   // remaining six are kept.
                   EXPECT_EQ(c.interests, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
                 }},
        CardCase{"InterestsCutNotTrimmed", R"(,"it":" )" + std::string(25, 'i') + R"(,x ")", true,
                 [](const PeerCard& c) {
                   // Each item is cut to 20 characters without trimming: the leading space counts
                   // toward the 20, and the trailing space on x stays.
                   EXPECT_EQ(c.interests, (std::vector<std::string>{" " + std::string(19, 'i'), "x "}));
                 }},
        CardCase{"CredentialCut", R"(,"cr":")" + std::string(2100, 'c') + "\"", true,
                 [](const PeerCard& c) { EXPECT_EQ(c.credential, std::string(2048, 'c')); }},
        CardCase{
            "FeatureNumber", R"(,"gm":3,"gi":1.5,"gt":-4)", true,
            [](const PeerCard& c) {
              // Numbers are kept as their JSON text, 1.5 and -4 included; the map orders keys, so
              // gi comes before gm.
              EXPECT_EQ(c.features, (std::map<std::string, std::string>{{"gi", "1.5"}, {"gm", "3"}, {"gt", "-4"}}));
            }},
        CardCase{"FeatureOtherTypesSkipped", R"(,"gm":true,"gx":null,"rh":[1],"lr":{})", true,
                 [](const PeerCard& c) { EXPECT_TRUE(c.features.empty()); }},
        CardCase{"FeatureStringCut", R"(,"lr":")" + std::string(70, 'l') + R"(","zz":"ignored")", true,
                 [](const PeerCard& c) {
                   // String features are cut to 64 characters, and an unrecognised key such as zz
                   // is not collected.
                   EXPECT_EQ(c.features, (std::map<std::string, std::string>{{"lr", std::string(64, 'l')}}));
                 }}),
    [](const auto& info) { return info.param.name; });

struct KeyCase {
  std::string name;
  std::function<std::string(const CardFixture&)> body;
};

class DecodeCardRefuses : public CardFixture, public testing::WithParamInterface<KeyCase> {};

// Every row is signed correctly, so each refusal comes from the body's format or keys.
TEST_P(DecodeCardRefuses, BadFormatOrKeys) { EXPECT_FALSE(decode_signed(GetParam().body(*this))); }

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCardRefuses,
    testing::Values(
        KeyCase{"VersionFloat",
                [](const CardFixture& f) { return R"({"v":2.0,"k":")" + f.k + R"(","p":")" + f.p + "\"}"; }},
        KeyCase{"VersionThree",
                [](const CardFixture& f) { return R"({"v":3,"k":")" + f.k + R"(","p":")" + f.p + "\"}"; }},
        KeyCase{"VersionMissing", [](const CardFixture& f) { return R"({"k":")" + f.k + R"(","p":")" + f.p + "\"}"; }},
        KeyCase{"VersionString",
                [](const CardFixture& f) { return R"({"v":"2","k":")" + f.k + R"(","p":")" + f.p + "\"}"; }},
        KeyCase{"KeyMissing", [](const CardFixture& f) { return R"({"v":2,"p":")" + f.p + "\"}"; }},
        KeyCase{"Key31Bytes",
                [](const CardFixture& f) {
                  // k must decode to exactly 32 bytes, so 31 here and 33 below are refused.
                  return R"({"v":2,"k":")" + encode_base64(Bytes(31, 1)) + R"(","p":")" + f.p + "\"}";
                }},
        KeyCase{"Key33Bytes",
                [](const CardFixture& f) {
                  return R"({"v":2,"k":")" + encode_base64(Bytes(33, 1)) + R"(","p":")" + f.p + "\"}";
                }},
        KeyCase{"KeyUnpadded",
                [](const CardFixture& f) {
                  // Dropping the final padding character leaves unpadded base64, which is refused.
                  return R"({"v":2,"k":")" + f.k.substr(0, f.k.size() - 1) + R"(","p":")" + f.p + "\"}";
                }},
        KeyCase{"KeyNotString", [](const CardFixture& f) { return R"({"v":2,"k":[1],"p":")" + f.p + "\"}"; }},
        KeyCase{"KeyTextTooLong",
                [](const CardFixture& f) {
                  // The body alone exceeds 16384 bytes, so this card is over the size limit as
                  // well as over any key length.
                  return R"({"v":2,"k":")" + std::string(24580, 'A') + R"(","p":")" + f.p + "\"}";
                }},
        KeyCase{"SpkiMissing", [](const CardFixture& f) { return R"({"v":2,"k":")" + f.k + "\"}"; }},
        KeyCase{"SpkiNotAPoint",
                [](const CardFixture& f) {
                  Bytes spki = f.alice.spki;
                  // Flipping one bit of the point's final byte gives bytes that the SPKI check
                  // must reject.
                  spki.back() ^= 1;
                  return R"({"v":2,"k":")" + f.k + R"(","p":")" + encode_base64(spki) + "\"}";
                }},
        KeyCase{"SpkiTrailingByte",
                [](const CardFixture& f) {
                  Bytes spki = f.alice.spki;
                  // One byte past the fixed SPKI length must be refused even though the prefix and
                  // the point are intact.
                  spki.push_back(0);
                  return R"({"v":2,"k":")" + f.k + R"(","p":")" + encode_base64(spki) + "\"}";
                }},
        KeyCase{"NotAnObject", [](const CardFixture&) { return std::string(R"([1,2])"); }},
        KeyCase{"TrailingComma",
                [](const CardFixture& f) { return R"({"v":2,"k":")" + f.k + R"(","p":")" + f.p + "\",}"; }},
        KeyCase{"TrailingBytes", [](const CardFixture& f) { return f.body() + " x"; }},
        KeyCase{"Truncated", [](const CardFixture& f) { return f.body().substr(0, 40); }},
        KeyCase{"LeadingBom", [](const CardFixture& f) { return "\xEF\xBB\xBF" + f.body(); }},
        KeyCase{"InvalidUtf8",
                [](const CardFixture& f) {
                  // 0xC3 followed by a parenthesis is not valid UTF-8, so the body text itself is
                  // rejected.
                  return f.body(R"(,"n":"a)"
                                "\xC3\x28"
                                R"(")");
                }}),
    [](const auto& info) { return info.param.name; });

// The line feed here comes before the body, so the last line feed is still the separator; white
// space around the JSON is accepted, unlike a BOM or trailing text.
TEST_F(CardFixture, SpacesAroundTheBodyAreAllowed) { EXPECT_TRUE(decode_signed(" \r\n\t" + body() + " \t")); }

TEST_F(CardFixture, TwoCardsWithTheSameKeysHaveTheSameId) {
  auto first = decode_signed(body(R"(,"n":"One","cv":1)"));
  auto second = decode_signed(body(R"(,"n":"Two","cv":2,"c":4)"));
  ASSERT_TRUE(first && second);
  // The id depends only on the keys, not on name, cv or colour.
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(first->id, alice.peer_id);
}

// A name as the program writes it: plain, and "Someone" ("someone" within a sentence) when
// nothing of it shows. Letters among fillers and marks show, and so does an invalid byte.
TEST(ShownName, IsPlainAndSomeoneWhenNothingShows) {
  struct Row {
    const char* label;
    std::string name;
    std::string leading;
    std::string within;
  };
  // The labels name each byte sequence. The override and isolates are removed while the letters
  // stay, and a letter among fillers keeps the whole text unchanged.
  const Row rows[] = {
      {"a name", "Ann", "Ann", "Ann"},
      {"an override and isolates", "Ann\xE2\x80\xAEgnp\xE2\x81\xA6x\xE2\x81\xA9", "Anngnpx", "Anngnpx"},
      {"empty", "", "Someone", "someone"},
      {"white space and a tab", " \t\xE3\x80\x80", "Someone", "someone"},
      {"a zero-width space", "\xE2\x80\x8B", "Someone", "someone"},
      {"the Braille blank and the Hangul filler", "\xE2\xA0\x80\xE3\x85\xA4", "Someone", "someone"},
      {"jamo and halfwidth fillers", "\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "Someone", "someone"},
      {"joiners, a variation selector and a tag", "\xE2\x80\x8D\xE2\x80\x8C\xEF\xB8\x8F\xF3\xA0\x80\xA1", "Someone",
       "someone"},
      {"a letter among fillers",
       "\xE2\xA0\x80"
       "a\xE3\x85\xA4",
       "\xE2\xA0\x80"
       "a\xE3\x85\xA4",
       "\xE2\xA0\x80"
       "a\xE3\x85\xA4"},
      {"an emoji", "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
      {"an invalid byte", "\xFF", "\xFF", "\xFF"},
  };
  // When nothing shows, the leading form gives Someone and the within form gives someone;
  // otherwise both forms return the same text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(shown_name(row.name), row.leading);
    EXPECT_EQ(shown_name(row.name, NamePlace::kWithin), row.within);
  }
}

}  // namespace
}  // namespace korvane::core
