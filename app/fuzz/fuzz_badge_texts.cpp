// The badge texts read from outside: the "crls" preference and pasted appointment texts, under
// a fixed test root. Whatever the "crls" reader installs must write back to a text that reads as
// the same lists.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvane/app/badges/badge_texts.hpp"

namespace {

// The P-256 generator's key (d = 1): a fixed root for the fuzzer, never a deployment's key.
const korvane::core::RootKeys& test_root() {
  static const korvane::core::RootKeys roots = korvane::core::root_keys_from_text(
                                                   "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zO"
                                                   "g9KE5RdiYwpZP40Li_hp_m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q")
                                                   .value_or(korvane::core::RootKeys{});
  return roots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const core::InstalledLists lists = app::read_crls(test_root(), text);
  if (!lists.empty()) {
    const core::InstalledLists again = app::read_crls(test_root(), app::crls_text(core::revocation_tokens(lists)));
    if (again != lists) std::abort();
  }
  const std::array<std::uint8_t, 32> account{};
  (void)app::appointment_message(test_root(), core::revoked_serials(lists), ByteView(account),
                                 std::string(app::kAppointmentPrefix) + text, 1'700'000'000);
  (void)app::is_issuer_certificate(text);
  return 0;
}
