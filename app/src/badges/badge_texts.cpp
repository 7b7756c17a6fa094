/*
 * Text helpers for badges: reading and writing the stored revocation-list preference, answering a
 * pasted issuer appointment, and recognising an issuer certificate. Each helper takes its inputs
 * directly rather than the shared badge state.
 */
#include "korvane/app/badges/badge_texts.hpp"

#include <algorithm>

#include "korvane/core/json.hpp"

namespace korvane::app {

core::InstalledLists read_crls(const core::RootKeys& roots, const std::optional<std::string>& stored) {
  core::InstalledLists lists;
  if (!stored) return lists;
  const std::optional<Json> value = parse_json(*stored);
  if (!value || !value->is_array()) return lists;
  // One non-string item discards the whole preference, leaving no lists.
  if (!std::all_of(value->begin(), value->end(), [](const Json& item) { return item.is_string(); })) return lists;
  for (const Json& item : *value) {
    // Lists that fail to parse or verify against `roots` are skipped; adopt_list keeps the newest
    // version per issuer.
    if (auto list = core::parse_revocation_list(roots, item.get_ref<const std::string&>())) {
      core::adopt_list(lists, std::move(*list));
    }
  }
  return lists;
}

// Canonical JSON array of tokens, the form read_crls reads back.
std::string crls_text(const std::vector<std::string>& tokens) {
  Json array = Json::array();
  for (const std::string& token : tokens) array.push_back(token);
  return write_canonical_json(array);
}

// Every path returns a message: even an appointment whose badge and chain both verify for
// `account` ends in the refusal that this computer cannot issue.
std::string appointment_message(const core::RootKeys& roots, const core::TextSet& revoked, ByteView account,
                                std::string_view text, std::int64_t now) {
  const std::string invalid = "Invalid issuer appointment";
  if (text.size() > kMaxAppointmentText || !text.starts_with(kAppointmentPrefix)) return invalid;
  const std::optional<Json> object = read_json_object(text.substr(kAppointmentPrefix.size()));
  if (!object) return invalid;
  const auto badge = json_string(*object, "badge");
  const auto issuer = json_string(*object, "issuer");
  if (!badge || !issuer) return invalid;
  if (!core::verify_credential(roots, *badge, account, revoked, now)) return "Invalid official badge in appointment";
  const auto chain = core::verify_appointment_chain(roots, *issuer, revoked, now, core::ValidityWindow::kChecked);
  // The chain must end in an account equal byte for byte to `account`.
  if (!chain || !chain->account ||
      !std::equal(chain->account->begin(), chain->account->end(), account.begin(), account.end())) {
    return invalid;
  }
  return "Issuer appointments can only be installed on a phone; this computer verifies badges but cannot issue them";
}

bool is_issuer_certificate(std::string_view text) {
  if (text.size() > core::kMaxCredentialBundleSize) return false;
  // Only the part after the last '~' is parsed: for "a~b~c" that is "c"; text without '~' is read
  // whole.
  const std::size_t tilde = text.rfind('~');
  const std::string_view last = tilde == std::string_view::npos ? text : text.substr(tilde + 1);
  const auto token = core::parse_token(last, core::kCredentialLabel);
  return token && core::field_str(token->fields, "typ") == "issuer";
}

}  // namespace korvane::app
