// Official badges in the application, over FakeMesh with real identities and databases. The
// credentials and lists come from the Python test issuer (badge_issuer.py), never from the C++
// verifier; the desks' identities are made from the issuer's fixed secrets so its credentials
// name their accounts.
#include "korvane/app/badges/badges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../messenger/messenger_fixture.hpp"
#include "badge_vectors.hpp"
#include "korvane/app/appcore/ext.hpp"
#include "korvane/app/appcore/settings.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::desk_identity;
using testing_support::desk_text;
using testing_support::hex_bytes;
using testing_support::TempDir;
using testing_support::test_root;

const Json& vectors() { return testing_support::badge_vectors(); }

std::string list_text(std::string_view name) {
  for (const Json& list : vectors()["lists"]) {
    if (list["name"] == name) return list["text"].get<std::string>();
  }
  ADD_FAILURE() << "no list vector " << name;
  return {};
}

std::string credential_text(std::string_view name) {
  for (const Json& credential : vectors()["credentials"]) {
    if (credential["name"] == name) return credential["bundle"].get<std::string>();
  }
  ADD_FAILURE() << "no credential vector " << name;
  return {};
}

class BadgesTest : public testing_support::MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    ASSERT_TRUE(vectors().is_object()) << "badge vectors missing: " << KOR_BADGE_VECTORS;
    clock_->set_utc_ms(testing_support::badge_vectors_ms());
  }

  // A desktop with issuer desk `index`'s identity, badges installed with `roots` before start-up.
  std::unique_ptr<Desk> open_badge_desk(std::string name, int index, std::optional<core::RootKeys> roots,
                                        std::unique_ptr<TempDir> folder = nullptr) {
    return open_desk(std::move(name), std::move(folder), desk_identity(index),
                     [&](AppState& app) { ports_.push_back(install_badges(app, std::move(roots))); });
  }

  std::pair<bool, std::string> import(Desk& desk, std::string text) {
    std::pair<bool, std::string> out{false, "not run"};
    run([&]() -> asio::awaitable<void> { out = co_await import_badge(*desk, std::move(text)); }());
    return out;
  }
  bool install(Desk& desk, std::string text, std::optional<std::string> origin) {
    bool out = false;
    run([&]() -> asio::awaitable<void> {
      Result<bool> adopted = co_await install_revocation_list(*desk, std::move(text), origin);
      EXPECT_TRUE(adopted) << adopted.error().detail;
      out = adopted.value_or(false);
    }());
    return out;
  }
  core::PeerCard card_of(const Desk& desk) {
    return core::decode_card(as_bytes(mesh_->last_card(desk.app->own_id)->card)).value();
  }
  std::optional<std::string> pref(Desk& desk, std::string_view key) {
    auto db = lock_db(*desk);
    return get_pref(db.db(), key);
  }
  std::int64_t officials_rows(Desk& desk) {
    auto db = lock_db(*desk);
    auto stmt = prepare(db.db(), "SELECT count(*) AS n FROM officials");
    if (!stmt || step(stmt->get()) != Step::kRow) return -1;
    return column_int(stmt->get(), "n", 0).value_or(-1);
  }
  // The desk as after a restart: a new state for the same folder (the database stays open).
  void forget_state(Desk& desk) { lock_badges(*desk).value()->clear(); }

  // Cards exchanged and each in the other's nearby list, one hop apart.
  void meet(Desk& a, Desk& b) {
    exchange_cards(a, b);
    see(a, {&b});
    see(b, {&a});
  }
  void kind(Desk& to, Desk& from, std::string_view kind, std::string_view body) {
    const PeerRow sender = peer(to, from.id()).value();
    run(handle_badge_kind(*to, sender, new_payload(kind, body, "", std::nullopt, now_ms(*to))));
  }
  std::optional<ProofChallenge> challenge(Desk& at, const Desk& of) {
    auto badges = lock_badge_state(*at);
    const auto found = badges->challenges.find(of.id());
    if (found == badges->challenges.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> official_serial(Desk& at, const Desk& of) {
    auto badges = lock_badge_state(*at);
    const auto found = badges->officials.find(of.id());
    if (found == badges->officials.end()) return std::nullopt;
    return found->second.serial;
  }
  // Proves are held back on the way from `from` to `to`, as over a slow link.
  void hold(const Desk& from, const Desk& to) {
    mesh_->script(from.app->own_id, to.app->own_id,
                  testing_support::PairScript{.route = testing_support::Route::kUnreachable});
  }

  std::vector<std::shared_ptr<BadgesPort>> ports_{};
};

// ---- The root key setting ----

TEST_F(BadgesTest, RootFileMissingInvalidOrValid) {
  TempDir folder;
  EXPECT_FALSE(read_badge_root(folder.path()).has_value());

  const struct {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"the key with white space around it", "\n  " + vectors()["root_key"].get<std::string>() + " \n", true},
      {"an empty file", "", false},
      {"a key cut short", vectors()["root_key"].get<std::string>().substr(0, 100), false},
      {"not Base64", std::string(122, '!'), false},
      {"a large file", std::string(1 << 20, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder.path() / kBadgeRootFile, std::ios::binary | std::ios::trunc) << c.text;
    const auto roots = read_badge_root(folder.path());
    ASSERT_EQ(roots.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*roots, test_root());
    }
  }
}

// The key built in at compile time serves when there is no file; a file overrides it, even one
// that does not hold a key (then no badge verifies: no stored badge is judged under a key the
// user meant to replace).
TEST_F(BadgesTest, BuiltInRootKeyAndTheFileThatOverridesIt) {
  const std::string root_text = vectors()["root_key"].get<std::string>();
  const std::string other_text = core::b64url_encode(
      core::identity_from_secrets(hex_bytes(desk_text(1, "x25519_secret")), hex_bytes(desk_text(1, "p256_scalar")))
          .value()
          .spki);
  const core::RootKeys other = core::root_keys_from_text(other_text).value();
  const struct {
    const char* what;
    std::optional<std::string> file;
    std::string built_in;
    std::optional<core::RootKeys> roots;
  } cases[] = {
      {"neither", std::nullopt, "", std::nullopt},
      {"built in only", std::nullopt, root_text, test_root()},
      {"a built-in text that is not a key", std::nullopt, std::string(122, 'A'), std::nullopt},
      {"the file over the built-in key", other_text, root_text, other},
      {"a broken file over the built-in key", "not a key", root_text, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    if (c.file) std::ofstream(folder.path() / kBadgeRootFile, std::ios::binary) << *c.file;
    EXPECT_EQ(read_badge_root(folder.path(), c.built_in), c.roots);
  }
  // Without a file, this build's own key (none by default) is the one read.
  TempDir folder;
  EXPECT_EQ(read_badge_root(folder.path()),
            kBuiltInBadgeRoot.empty() ? std::nullopt : core::root_keys_from_text(kBuiltInBadgeRoot));
}

// Started without any key over what a keyed start stored: nothing is verified and nothing is
// deleted, cards with credentials pass without a warning each, and the page is told. With the key
// back, everything is there again.
TEST_F(BadgesTest, WithoutAnyKeyNothingStoredIsDeleted) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  ASSERT_TRUE(install(*b, list_text("root_v2"), std::nullopt));
  give_card(*a, *b);
  settle();
  ASSERT_EQ(official_serial(*b, *a), "D0-1");
  const auto stored_crls = pref(*b, kCrlsPref);

  const auto restart = [&](std::optional<core::RootKeys> roots) {
    auto guard = lock_badges(*b);
    guard.value()->clear();
    guard.value()->roots = std::move(roots);
  };
  restart(std::nullopt);
  const Json part = badges_snapshot(*b);
  EXPECT_EQ(part, Json::parse(R"({"mine":null,"officials":{},"lists":[],"canVerify":false})"));
  EXPECT_EQ(officials_rows(*b), 1);
  EXPECT_EQ(pref(*b, kCrlsPref), stored_crls);
  const std::size_t warnings = warn_lines().size();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(badge_card_step(*b->app, a->id(), card_of(*a)).empty());
  EXPECT_EQ(warn_lines().size(), warnings) << "no warning per card";
  EXPECT_EQ(officials_rows(*b), 1);

  restart(test_root());
  EXPECT_EQ(official_serial(*b, *a), "D0-1");
  EXPECT_EQ(badges_snapshot(*b)["lists"].size(), 1U);
  EXPECT_EQ(badges_snapshot(*b)["canVerify"], true);
}

TEST_F(BadgesTest, WithoutARootNothingImportsAndNothingVerifies) {
  auto a = open_badge_desk("A", 0, std::nullopt);
  EXPECT_EQ(import(*a, desk_text(0, "bundle")), std::pair(false, std::string(kNoBadgeRootText)));
  // A stored credential does not verify either.
  set_pref(*a, kOfficialPref, desk_text(0, "bundle"));
  forget_state(*a);
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
}

// ---- Import ----

TEST_F(BadgesTest, ImportPutsTheBadgeOnTheCardAndIntoTheProfile) {
  auto a = open_badge_desk("A", 0, test_root());
  const auto [ok, message] = import(*a, "\n  " + desk_text(0, "bundle") + "  \n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "You're now ranger as Desk 0 Official");
  const core::PeerCard card = card_of(*a);
  EXPECT_EQ(card.credential, desk_text(0, "bundle"));
  EXPECT_EQ(card.name, "Desk 0 Official");
  EXPECT_EQ(card.gender, "f");
  EXPECT_FALSE(card.features.contains("rh"));
  EXPECT_EQ(pref(*a, kOfficialPref), desk_text(0, "bundle"));
  EXPECT_EQ(lock_state(*a)->profile.name, "Desk 0 Official");
  const Json mine = badges_snapshot(*a)["mine"];
  EXPECT_EQ(mine,
            Json::parse(R"({"name":"Desk 0 Official","role":"Ranger","issuer":"City Hall","gender":"f","expires":)" +
                        std::to_string(vectors()["now"].get<std::int64_t>() + 30 * 86400) + "}"));

  // Kept over a restart: the next load verifies the stored bundle again.
  forget_state(*a);
  EXPECT_EQ(badges_snapshot(*a)["mine"], mine);
}

TEST_F(BadgesTest, ImportTable) {
  auto a = open_badge_desk("A", 0, test_root());
  const struct {
    const char* what;
    std::string text;
    bool ok;
    std::string message;
  } cases[] = {
      {"white space only", " \n ", false, "Not a Korvane credential"},
      {"more than 65536 bytes", std::string(70000, 'A'), false, "Credential is too long"},
      {"3000 bytes", std::string(3000, 'A'), false, "Credential too long"},
      {"another account's credential", credential_text("one_appointment"), false,
       "Credential belongs to a different account"},
      {"an expired credential", desk_text(0, "expired"), false, "Credential has expired or exceeds issuer validity"},
      {"an appointment alone", desk_text(0, "appointment"), false,
       "Issuer certificates can only be installed on a phone; this computer cannot issue badges"},
      {"an appointment text that is not JSON", "korvane-appointment:{", false, "Invalid issuer appointment"},
      {"an appointment text whose badge is another's",
       "korvane-appointment:" + write_canonical_json(Json{{"badge", credential_text("one_appointment")},
                                                          {"issuer", desk_text(0, "appointment")}}),
       false, "Invalid official badge in appointment"},
      {"an appointment text naming another account",
       "korvane-appointment:" +
           write_canonical_json(Json{{"badge", desk_text(0, "bundle")}, {"issuer", desk_text(1, "appointment")}}),
       false, "Invalid issuer appointment"},
      {"a complete appointment text",
       "korvane-appointment:" +
           write_canonical_json(Json{{"badge", desk_text(0, "bundle")}, {"issuer", desk_text(0, "appointment")}}),
       false,
       "Issuer appointments can only be installed on a phone; this computer verifies badges but cannot issue them"},
      {"a list", list_text("root_v2"), true, "Revocation list installed. It will spread to everyone you meet."},
      {"the same list again", list_text("root_v2"), false, "This revocation list is not newer than the one you have."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(import(*a, c.text), std::pair(c.ok, c.message));
  }
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
  EXPECT_FALSE(pref(*a, kOfficialPref).has_value());
}

TEST_F(BadgesTest, CodeImportAndRemoveThroughTheDispatcher) {
  auto a = open_badge_desk("A", 0, test_root());
  ExtModules modules{.badges = ports_.back()};
  auto ext = [&](std::string action, Json args) {
    Result<Json> out = fail(Errc::kIo, "not run");
    run([&]() -> asio::awaitable<void> { out = co_await ext_command(*a, modules, "badges", action, args); }());
    return out;
  };

  const Json code = ext("code", Json::object()).value();
  const std::string account = desk_text(0, "account");
  EXPECT_EQ(code["key"], "korvane-key:" + account);
  const std::string code_text = code["code"].get<std::string>();
  ASSERT_TRUE(code_text.starts_with("korvane-id:"));
  const Json fields = parse_json(code_text.substr(11)).value();
  EXPECT_EQ(fields["k"], account);
  EXPECT_EQ(fields["p"].get<std::string>().size(), 122U);
  EXPECT_EQ(fields, (Json{{"k", account}, {"p", fields["p"]}, {"n", "A"}, {"g", ""}, {"e", "e"}, {"c", 1}}));

  EXPECT_EQ(ext("import", Json{{"text", desk_text(0, "bundle")}}).value(),
            (Json{{"ok", true}, {"msg", "You're now ranger as Desk 0 Official"}}));
  EXPECT_EQ(card_of(*a).credential, desk_text(0, "bundle"));
  EXPECT_TRUE(ext("remove", Json::object()).value().is_null());
  EXPECT_TRUE(card_of(*a).credential.empty());
  EXPECT_EQ(card_of(*a).name, "Desk 0 Official");  // the imported name stays in the profile
  EXPECT_EQ(pref(*a, kOfficialPref), std::optional<std::string>(""));
  forget_state(*a);
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
}

// ---- Lists ----

TEST_F(BadgesTest, StoredListsLoadByNewestVersionInAnyOrder) {
  auto a = open_badge_desk("A", 0, test_root());
  const std::string v7 = list_text("revokes_credential");
  const std::string v2 = list_text("root_v2");
  const std::string issuer = list_text("issuer_entries");
  const struct {
    const char* what;
    std::string stored;
    std::vector<std::string> loaded;
  } cases[] = {
      {"newer first", write_canonical_json(Json{v7, v2}), {v7}},
      {"older first", write_canonical_json(Json{v2, v7}), {v7}},
      // In the order of the signer labels: an issuer's key id sorts before "root".
      {"two signers, a broken token skipped", write_canonical_json(Json{v2, "x.y", issuer}), {issuer, v2}},
      {"an object", write_canonical_json(Json{{"a", v2}}), {}},
      {"an array with a number", "[" + write_canonical_json(Json(v2)) + ",1]", {}},
      {"not JSON", "[", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_pref(*a, kCrlsPref, c.stored);
    forget_state(*a);
    EXPECT_EQ(badges_snapshot(*a)["lists"], Json(c.loaded));
    EXPECT_EQ(pref(*a, kCrlsPref), c.stored);  // read, never rewritten
  }
}

TEST_F(BadgesTest, InstallRulesAnswerAndForward) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  auto c = open_badge_desk("C", 2, test_root());
  exchange_cards(*a, *b);
  exchange_cards(*a, *c);
  see(*a, {b.get(), c.get()});

  // Pasted (no origin): adopted, stored, on the card, sent to every one-hop peer.
  const std::string v3 = list_text("root_v3_a");
  EXPECT_TRUE(install(*a, v3, std::nullopt));
  EXPECT_EQ(pref(*a, kCrlsPref), write_canonical_json(Json{v3}));
  EXPECT_EQ(card_of(*a).features.at("rh").size(), 12U);
  EXPECT_EQ(payloads_of_kind(*a, *b, "crl").size(), 1U);
  EXPECT_EQ(payloads_of_kind(*a, *c, "crl").size(), 1U);

  // Equal version from B: nothing sent.
  EXPECT_FALSE(install(*a, list_text("root_v3_b"), b->id()));
  // Older from B: the newer one goes back to B only.
  EXPECT_FALSE(install(*a, list_text("root_v2"), b->id()));
  const auto to_b = payloads_of_kind(*a, *b, "crl");
  ASSERT_EQ(to_b.size(), 2U);
  EXPECT_EQ(json_str(to_b[1], "b"), v3);
  EXPECT_EQ(payloads_of_kind(*a, *c, "crl").size(), 1U);

  // Newer from B: forwarded to C, not back to B.
  EXPECT_TRUE(install(*a, list_text("revokes_credential"), b->id()));
  EXPECT_EQ(payloads_of_kind(*a, *b, "crl").size(), 2U);
  EXPECT_EQ(payloads_of_kind(*a, *c, "crl").size(), 2U);
}

TEST_F(BadgesTest, AListTooLargeToSealInstallsButDoesNotTravel) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  exchange_cards(*a, *b);
  see(*a, {b.get()});
  EXPECT_EQ(import(*a, list_text("list_65536_bytes")),
            std::pair(true, std::string("Installed. It is too large to pass on to others.")));
  EXPECT_EQ(badges_snapshot(*a)["lists"].size(), 1U);
  EXPECT_TRUE(payloads_of_kind(*a, *b, "crl").empty());
  const auto warnings = warn_lines();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.find("too large to seal") != std::string::npos; }));
}

TEST_F(BadgesTest, ANewerListRevokingTheOwnBadgeTakesItOffTheCard) {
  auto a = open_badge_desk("A", 0, test_root());
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  EXPECT_TRUE(install(*a, desk_text(0, "revoke_bundle"), std::nullopt));
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
  EXPECT_EQ(pref(*a, kOfficialPref), std::optional<std::string>(""));
  EXPECT_TRUE(card_of(*a).credential.empty());
  // Importing it again is refused: the list holds its serial.
  EXPECT_EQ(import(*a, desk_text(0, "bundle")), std::pair(false, std::string("Credential has been revoked")));
}

// ---- Officials table ----

TEST_F(BadgesTest, LoadDeletesOfficialsThatNoLongerVerify) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  exchange_cards(*a, *b);
  store_official(*a, b->id(), desk_text(1, "bundle"));             // B's own credential: stays
  store_official(*a, "00112233aabbccdd", desk_text(1, "bundle"));  // an unknown peer: deleted
  forget_state(*a);
  const Json officials = badges_snapshot(*a)["officials"];
  ASSERT_EQ(officials.size(), 1U);
  EXPECT_EQ(officials[b->id()]["name"], "Desk 1 Official");
  EXPECT_EQ(officials_rows(*a), 1);

  store_official(*a, b->id(), std::nullopt);
  EXPECT_EQ(officials_rows(*a), 0);
}

TEST_F(BadgesTest, ResetEmptiesEverythingButTheRoot) {
  auto a = open_badge_desk("A", 0, test_root());
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  ASSERT_TRUE(install(*a, list_text("root_v2"), std::nullopt));
  reset_badges(*a);
  {
    auto guard = lock_badges(*a);
    EXPECT_FALSE(guard.value()->loaded);
    EXPECT_EQ(guard.value()->roots, test_root());
  }
  // Still verifies after the reset: the root stayed.
  set_pref(*a, kCrlsPref, "[]");
  set_pref(*a, kOfficialPref, "");
  EXPECT_TRUE(import(*a, desk_text(0, "bundle")).first);
}

// ---- The proof exchange ----

TEST_F(BadgesTest, ProofWindowAndEcho) {
  const std::string bundle = desk_text(0, "bundle");
  const Bytes account = core::b64url_decode(desk_text(0, "account")).value();
  const std::int64_t now = vectors()["now"].get<std::int64_t>();
  const core::OfficialBadge badge = core::verify_credential(test_root(), bundle, account, {}, now).value();
  const ble::Instant sent = clock_->now();
  const ProofChallenge pending{.challenge = new_challenge_text(), .badge = badge, .sent = sent};
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::string text;
    ble::Instant at;
    Bytes account;
    core::TextSet revoked;
    bool accepted;
  } cases[] = {
      {"at once", pending.challenge, sent, account, {}, true},
      {"at 30.000 s", pending.challenge, sent + milliseconds(30'000), account, {}, true},
      {"at 30.001 s", pending.challenge, sent + milliseconds(30'001), account, {}, false},
      {"an extra character", pending.challenge + "0", sent, account, {}, false},
      {"another challenge", new_challenge_text(), sent, account, {}, false},
      {"another sender's key",
       pending.challenge,
       sent,
       core::b64url_decode(desk_text(1, "account")).value(),
       {},
       false},
      {"revoked meanwhile", pending.challenge, sent, account, {"D0-1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_proof(pending, test_root(), c.text, c.account, c.revoked, c.at, now), c.accepted);
  }
  EXPECT_EQ(pending.challenge.size(), 36U);
  EXPECT_EQ(pending.challenge[14], '4');
}

TEST_F(BadgesTest, ProveProofMakesAnOfficialKeptOverARestart) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  give_card(*a, *b);
  settle();
  EXPECT_EQ(payloads_of_kind(*b, *a, "prove").size(), 1U);
  EXPECT_EQ(payloads_of_kind(*a, *b, "proof").size(), 1U);
  EXPECT_EQ(official_serial(*b, *a), "D0-1");
  EXPECT_FALSE(challenge(*b, *a).has_value());
  EXPECT_EQ(badges_snapshot(*b)["officials"][a->id()]["name"], "Desk 0 Official");
  forget_state(*b);
  EXPECT_EQ(official_serial(*b, *a), "D0-1");

  // The same card again: already proved, no new challenge.
  give_card(*a, *b);
  settle();
  EXPECT_EQ(payloads_of_kind(*b, *a, "prove").size(), 1U);

  // A device without a badge does not answer a prove.
  kind(*b, *a, "prove", new_challenge_text());
  EXPECT_TRUE(payloads_of_kind(*b, *a, "proof").empty());
}

TEST_F(BadgesTest, ABlockedOfficialsSealIsHiddenUntilUnblocked) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  give_card(*a, *b);
  settle();
  ASSERT_TRUE(badges_snapshot(*b)["officials"].contains(a->id()));
  ASSERT_TRUE(block_command(*b, a->id(), true));
  settle();
  EXPECT_FALSE(badges_snapshot(*b)["officials"].contains(a->id()));
  EXPECT_FALSE(build_snapshot(*b)["ext"]["badges"]["officials"].contains(a->id()));
  EXPECT_EQ(official_serial(*b, *a), "D0-1");  // the proved badge is kept, only not shown
  ASSERT_TRUE(block_command(*b, a->id(), false));
  EXPECT_EQ(badges_snapshot(*b)["officials"][a->id()]["name"], "Desk 0 Official");
}

TEST_F(BadgesTest, ChallengesRepeatAfter30SecondsAndArePrunedAt60) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  hold(*b, *a);
  give_card(*a, *b);
  settle();
  const auto first = challenge(*b, *a);
  ASSERT_TRUE(first.has_value());
  advance_ms(29'999);
  give_card(*a, *b);
  settle();
  EXPECT_EQ(challenge(*b, *a)->challenge, first->challenge);
  advance_ms(1);
  give_card(*a, *b);
  settle();
  const auto second = challenge(*b, *a);
  EXPECT_NE(second->challenge, first->challenge);

  // The proof of the replaced challenge no longer matches; the new one does.
  kind(*b, *a, "proof", first->challenge);
  EXPECT_FALSE(official_serial(*b, *a).has_value());

  advance_ms(59'999);
  expire_challenges(*b);
  EXPECT_TRUE(challenge(*b, *a).has_value());
  advance_ms(1);
  expire_challenges(*b);
  EXPECT_FALSE(challenge(*b, *a).has_value());
}

TEST_F(BadgesTest, ARenewalKeepsTheOldBadgeUntilItsProof) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  give_card(*a, *b);
  settle();
  ASSERT_EQ(official_serial(*b, *a), "D0-1");

  hold(*b, *a);
  ASSERT_TRUE(import(*a, desk_text(0, "renewal")).first);
  give_card(*a, *b);
  settle();
  EXPECT_EQ(official_serial(*b, *a), "D0-1");
  const auto pending = challenge(*b, *a);
  ASSERT_TRUE(pending.has_value());
  kind(*b, *a, "proof", pending->challenge);
  EXPECT_EQ(official_serial(*b, *a), "D0-2");
  EXPECT_EQ(badges_snapshot(*b)["officials"][a->id()]["name"], "Desk 0 Renewed");
}

TEST_F(BadgesTest, ACardWithoutTheCredentialDropsTheSealAndThePendingChallenge) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  give_card(*a, *b);
  settle();
  ASSERT_EQ(official_serial(*b, *a), "D0-1");

  // A renewal is asked for, then the badge is removed before the proof arrives.
  hold(*b, *a);
  ASSERT_TRUE(import(*a, desk_text(0, "renewal")).first);
  give_card(*a, *b);
  settle();
  const auto pending = challenge(*b, *a);
  ASSERT_TRUE(pending.has_value());
  lock_badge_state(*a)->mine.reset();
  EXPECT_TRUE(republish_profile(*a));
  give_card(*a, *b);
  settle();
  EXPECT_FALSE(official_serial(*b, *a).has_value());
  EXPECT_EQ(officials_rows(*b), 0);
  EXPECT_FALSE(challenge(*b, *a).has_value());
  // The late proof brings nothing back.
  kind(*b, *a, "proof", pending->challenge);
  EXPECT_FALSE(official_serial(*b, *a).has_value());
}

// The inbound card step and the snapshot may run on another worker while a command installs a
// list: the badge state and its cached revoked set must stay whole (run under ThreadSanitizer),
// and once the list is in, the revoked credential gets no challenge.
TEST_F(BadgesTest, CardStepsOnAnotherThreadWhileAListInstalls) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  const core::PeerCard card = card_of(*a);
  const std::string a_id = a->id();
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int round = 0; round < 200 && !done.load(); ++round) {
      (void)badge_card_step(*b->app, a_id, card);
      (void)badges_snapshot(*b->app);
      expire_challenges(*b->app);
    }
  });
  EXPECT_TRUE(install(*b, desk_text(0, "revoke_bundle"), std::nullopt));
  forget_state(*b);  // loaded again from the database, maybe while the other thread reads it
  done.store(true);
  other.join();
  for (const Payload& payload : badge_card_step(*b->app, a_id, card)) EXPECT_NE(json_str(payload, "k"), "prove");
  EXPECT_FALSE(challenge(*b, *a).has_value());
  EXPECT_FALSE(official_serial(*b, *a).has_value());
}

TEST_F(BadgesTest, DigestsDecideWhoGetsTheLists) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  meet(*a, *b);
  // No list on either side: nothing sent.
  give_card(*a, *b);
  settle();
  EXPECT_TRUE(payloads_of_kind(*b, *a, "crl").empty());

  ASSERT_TRUE(install(*b, list_text("root_v2"), std::nullopt));
  give_card(*a, *b);  // A has no rh: B sends its list once
  settle();
  EXPECT_EQ(payloads_of_kind(*b, *a, "crl").size(), 1U);
  EXPECT_EQ(badges_snapshot(*a)["lists"], Json{list_text("root_v2")});
  give_card(*a, *b);  // now equal digests
  settle();
  EXPECT_EQ(payloads_of_kind(*b, *a, "crl").size(), 1U);

  // A newer list at A that revokes A's own badge: B learns it when A's card shows a new digest.
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  give_card(*a, *b);
  settle();
  ASSERT_EQ(official_serial(*b, *a), "D0-1");
  ASSERT_TRUE(install(*a, desk_text(0, "revoke_bundle"), std::nullopt));
  give_card(*a, *b);
  settle();
  EXPECT_FALSE(official_serial(*b, *a).has_value());
  EXPECT_EQ(badges_snapshot(*b)["lists"].size(), 1U);
}

TEST_F(BadgesTest, GrantsInstallOnlyFromTheIssuer) {
  auto a = open_badge_desk("A", 0, test_root());
  auto b = open_badge_desk("B", 1, test_root());
  auto c = open_badge_desk("C", 2, test_root());
  exchange_cards(*a, *b);
  exchange_cards(*a, *c);
  set_pref(*a, "notifications", "1");
  const std::string granted = desk_text(0, "granted_by_2");

  kind(*a, *b, "grant", granted);  // B did not issue it
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
  kind(*a, *c, "grant", granted);  // C's appointment names C's account
  EXPECT_EQ(lock_badge_state(*a)->mine->serial, "G-1");
  EXPECT_EQ(a->notifier->notices().size(), 1U);

  // Anyone may send back the credential A's card carries; it changes nothing once removed.
  lock_badge_state(*a)->mine.reset();
  kind(*a, *b, "grant", granted);
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
  // Another account's credential from its issuer is refused by the verification.
  kind(*a, *c, "grant", credential_text("one_appointment"));
  EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
  EXPECT_EQ(a->notifier->notices().size(), 1U);
  // A granted list installs like a pasted one.
  kind(*a, *b, "grant", list_text("root_v2"));
  EXPECT_EQ(badges_snapshot(*a)["lists"].size(), 1U);
}

// A grant relayed again later by a phone on the way: it changes nothing the user set, and once
// the user removed the badge it does not bring it back, also after a restart. Pasting it again
// is the user's own choice and installs it.
TEST_F(BadgesTest, ReplayedGrantsChangeNothingTheUserSet) {
  auto a = open_badge_desk("A", 0, test_root());
  auto c = open_badge_desk("C", 2, test_root());
  exchange_cards(*a, *c);
  ExtModules modules{.badges = ports_.back()};
  const std::string granted = desk_text(0, "granted_by_2");
  kind(*a, *c, "grant", granted);
  ASSERT_EQ(lock_badge_state(*a)->mine->serial, "G-1");
  const std::string badge_name = lock_state(*a)->profile.name;

  Profile renamed = lock_state(*a)->profile;
  renamed.name = "Chosen later";
  EXPECT_TRUE(save_profile(*a, renamed));
  kind(*a, *c, "grant", granted);  // the installed serial
  EXPECT_EQ(lock_state(*a)->profile.name, "Chosen later");

  run([&]() -> asio::awaitable<void> {
    (void)co_await ext_command(*a, modules, "badges", "remove", Json::object());
  }());
  ASSERT_TRUE(badges_snapshot(*a)["mine"].is_null());
  const std::size_t notices = a->notifier->notices().size();
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    if (restarted) forget_state(*a);
    kind(*a, *c, "grant", granted);
    EXPECT_TRUE(badges_snapshot(*a)["mine"].is_null());
    EXPECT_EQ(pref(*a, kOfficialPref), std::optional<std::string>(""));
    EXPECT_EQ(lock_state(*a)->profile.name, "Chosen later");
  }
  EXPECT_EQ(a->notifier->notices().size(), notices);

  EXPECT_TRUE(import(*a, granted).first);
  EXPECT_EQ(lock_state(*a)->profile.name, badge_name);
  EXPECT_EQ(pref(*a, kRemovedBadgesPref), std::optional<std::string>("[]"));
}

// The same grant payload again, after the user took another badge: applied again, it would put
// the granted one back over the user's choice.
TEST_F(BadgesTest, AGrantAppliedOnceIsNotAppliedAgain) {
  auto a = open_badge_desk("A", 0, test_root());
  auto c = open_badge_desk("C", 2, test_root());
  exchange_cards(*a, *c);
  const PeerRow sender = peer(*a, c->id()).value();
  const Payload grant = new_payload("grant", desk_text(0, "granted_by_2"), "", std::nullopt, now_ms(*a));
  run(handle_badge_kind(*a, sender, grant));
  ASSERT_EQ(lock_badge_state(*a)->mine->serial, "G-1");
  ASSERT_TRUE(import(*a, desk_text(0, "bundle")).first);
  ASSERT_EQ(lock_badge_state(*a)->mine->serial, "D0-1");
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    if (restarted) forget_state(*a);
    run(handle_badge_kind(*a, sender, grant));
    ASSERT_TRUE(lock_badge_state(*a)->mine.has_value());
    EXPECT_EQ(lock_badge_state(*a)->mine->serial, "D0-1");
  }
}

}  // namespace
}  // namespace korvane::app
