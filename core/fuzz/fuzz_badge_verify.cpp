// Badge verification under a fixed test root (the P-256 key whose scalar is 1, as the test issuer
// tools/tests/badge_issuer.py uses), its fixed time and holder: appointment chains, credential
// bundles and revocation lists. Seeded with bundles and lists from that issuer.
#include <array>
#include <cstdint>
#include <string_view>

#include "korvane/core/crypto.hpp"
#include "korvane/core/official.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

constexpr std::int64_t kNow = 1'700'000'000;

const RootKeys& fuzz_roots() {
  static const RootKeys roots = [] {
    std::array<std::uint8_t, 32> x25519{};
    x25519[0] = 1;
    std::array<std::uint8_t, 32> scalar{};
    scalar[31] = 1;
    auto identity = identity_from_secrets(x25519, scalar);
    if (!identity) __builtin_trap();
    return RootKeys{{key_id(identity->spki), identity->spki}};
  }();
  return roots;
}

std::array<std::uint8_t, 32> holder() {
  std::array<std::uint8_t, 32> account{};
  for (std::size_t i = 0; i < account.size(); ++i) account[i] = static_cast<std::uint8_t>(i + 1);
  return account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto account = holder();

  (void)verify_appointment_chain(fuzz_roots(), text, {}, kNow, ValidityWindow::kChecked);
  (void)verify_appointment_chain(fuzz_roots(), text, {}, kNow, ValidityWindow::kIgnored);

  if (auto badge = verify_credential(fuzz_roots(), text, account, {}, kNow)) {
    // Revoking any of the badge's own texts must stop it, and nothing else may.
    if (!is_revoked(*badge, TextSet{badge->serial}) || is_revoked(*badge, {})) __builtin_trap();
    auto revoked = verify_credential(fuzz_roots(), text, account, TextSet{badge->serial}, kNow);
    if (revoked) __builtin_trap();
  }

  if (auto list = parse_revocation_list(fuzz_roots(), text)) {
    if (list->ver <= 0) __builtin_trap();
    InstalledLists lists;
    if (adopt_list(lists, *list) != ListAdoption::kAdopted) __builtin_trap();
    if (adopt_list(lists, *list) != ListAdoption::kSameVersion) __builtin_trap();
    if (revocation_digest(lists).size() != 12 || revoked_serials(lists) != list->revoked) __builtin_trap();
  }
  return 0;
}
