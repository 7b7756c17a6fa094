// Goal: verifying a credential bundle with two appointments while 10,000 revoked texts are
// installed spends less than 50 us outside its three P-256 signature checks. Compare
// BM_VerifyCredential_TwoAppointments10kRevoked with BM_EcdsaVerify_SameThreeSignatures; the
// difference is the time spent reading, checking fields and looking up revoked texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "korvane/core/crypto.hpp"
#include "korvane/core/official.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

// Fixed verification time, inside every iat..exp span written into the bundle's tokens; for
// example, the credential runs from 1,699,990,000 to 1,710,000,000.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the same keys on every run, so key ids and signatures repeat across runs. The X25519
// secret is 32 bytes of scalar_last, and the P-256 scalar is 0x22 bytes ending in scalar_last, so
// each argument gives a different signer.
Identity fixed_identity(std::uint8_t scalar_last) {
  Bytes scalar(32, 0x22);
  scalar[31] = scalar_last;
  return *identity_from_secrets(Bytes(32, scalar_last), scalar);
}

// Keeps the body and signature apart for the raw ECDSA benchmark, next to the joined text that
// verify_credential reads.
struct Signed {
  Bytes key;  // the signer's DER key
  std::string body;
  Bytes signature;
  std::string text;
};

Signed sign_token(const Identity& signer, std::string body) {
  Bytes signature = ecdsa_sign(signer, as_bytes(body));
  // Token text is base64url(body) "." base64url(signature).
  std::string text = b64url_encode(as_bytes(body)) + "." + b64url_encode(signature);
  return Signed{
      .key = signer.spki, .body = std::move(body), .signature = std::move(signature), .text = std::move(text)};
}

// A three-token chain. The root appoints issuer with delegate=1, issuer appoints sub_issuer, and
// sub_issuer issues the official credential to account. Each token's iss is the signer's key id
// and its sub is the next key, or the account.
struct Bundle {
  Identity root = fixed_identity(1);
  Identity issuer = fixed_identity(2);
  Identity sub_issuer = fixed_identity(3);
  Bytes account = Bytes(32, 0x5A);
  RootKeys roots{{key_id(root.spki), root.spki}};
  Signed first = sign_token(
      root, "korvane-cred/1\ntyp=issuer\niss=" + key_id(root.spki) + "\nsub=" + b64url_encode(issuer.spki) +
                "\niat=1690000000\nexp=1730000000\nserial=A0-city\ndelegate=1\naccount=" + b64url_encode(Bytes(32, 7)) +
                "\nname=City Hall");
  Signed second = sign_token(
      issuer, "korvane-cred/1\ntyp=issuer\niss=" + key_id(issuer.spki) + "\nsub=" + b64url_encode(sub_issuer.spki) +
                  "\niat=1690000000\nexp=1720000000\nserial=A1-ward\naccount=" + b64url_encode(Bytes(32, 9)) +
                  "\nname=Ward Office");
  Signed credential = sign_token(sub_issuer, "korvane-cred/1\ntyp=official\niss=" + key_id(sub_issuer.spki) +
                                                 "\nsub=" + b64url_encode(account) +
                                                 "\niat=1699990000\nexp=1710000000\nserial=C-0001\nname=Alex "
                                                 "Doe\ngender=f\nrole=Harbor Ranger");
  // Tokens are joined with "~" in order from the root down to the credential.
  std::string text = first.text + "~" + second.text + "~" + credential.text;
  // Members are initialised in declaration order, so sub_issuer already exists when its key id is
  // taken here.
  TextSet revoked = ten_thousand_revoked(key_id(sub_issuer.spki));

  // Serials R00000..R04999 are each inserted bare and scoped to the sub-issuer, which makes 10,000
  // texts. None is C-0001, so the credential stays valid.
  static TextSet ten_thousand_revoked(const std::string& issuer_id) {
    TextSet revoked;
    for (int i = 0; i < 5000; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "R%05d", i);
      revoked.insert(serial);
      revoked.insert(scoped_serial(issuer_id, serial));
    }
    return revoked;
  }
};

// The function-local static derives keys and signs once, outside every timed loop, and all
// benchmarks share the result.
const Bundle& bundle() {
  static const Bundle b;
  return b;
}

void BM_VerifyCredential_TwoAppointments10kRevoked(benchmark::State& state) {
  const Bundle& b = bundle();
  // Refuses to time anything unless the set really holds 10,000 texts and the bundle verifies;
  // otherwise the loop would measure a rejection path.
  if (b.revoked.size() != 10000 || !verify_credential(b.roots, b.text, b.account, b.revoked, kNow)) {
    state.SkipWithError("the benchmark bundle does not verify");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_credential(b.roots, b.text, b.account, b.revoked, kNow));
  }
}
BENCHMARK(BM_VerifyCredential_TwoAppointments10kRevoked);

void BM_EcdsaVerify_SameThreeSignatures(benchmark::State& state) {
  const Bundle& b = bundle();
  for (auto _ : state) {
    // The same three body/signature pairs that verify_credential checks, so subtracting this time
    // leaves the non-signature work.
    for (const Signed* token : {&b.first, &b.second, &b.credential}) {
      benchmark::DoNotOptimize(ecdsa_verify(token->key, as_bytes(token->body), token->signature));
    }
  }
}
BENCHMARK(BM_EcdsaVerify_SameThreeSignatures);

// The key checks that verification makes besides the signatures (each appointment's subject key).
void BM_IsP256Spki_TwoKeys(benchmark::State& state) {
  const Bundle& b = bundle();
  for (auto _ : state) {
    benchmark::DoNotOptimize(is_p256_spki(b.issuer.spki));
    benchmark::DoNotOptimize(is_p256_spki(b.sub_issuer.spki));
  }
}
BENCHMARK(BM_IsP256Spki_TwoKeys);

// Installing a list rebuilds the union of revoked texts once; verifications reuse it.
void BM_RevokedSerials_10k(benchmark::State& state) {
  InstalledLists lists;
  // One installed list holding the bundle's 10,000 texts.
  lists.emplace("root", RevocationList{.iss = "root", .token = "x", .revoked = bundle().revoked, .ver = 1});
  // Each call rebuilds the union, which is the cost paid once per installation.
  for (auto _ : state) benchmark::DoNotOptimize(revoked_serials(lists));
}
BENCHMARK(BM_RevokedSerials_10k);

}  // namespace
