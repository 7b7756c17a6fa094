// The credential store on Linux: one entry in the Secret Service (GNOME Keyring, KWallet, ...),
// reached through libsecret over the session bus.
#include <libsecret/secret.h>

#include <string>

#include "korvane/app/keys.hpp"

namespace korvane::app {
namespace {

// Entries are found by their two attributes alone, whatever schema name wrote them.
const SecretSchema* identity_schema() {
  static const SecretSchema schema = {"com.w3v.korvane.desktop.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class LibsecretEntry final : public CredentialEntry {
 public:
  LibsecretEntry(SecretService* service, std::string_view service_name, std::string_view account)
      : service_(service), service_name_(service_name), account_(account) {}
  ~LibsecretEntry() override { g_object_unref(service_); }
  LibsecretEntry(const LibsecretEntry&) = delete;
  LibsecretEntry& operator=(const LibsecretEntry&) = delete;

  Result<std::string> read_secret() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(identity_schema(), nullptr, &error, "service", service_name_.c_str(),
                                                "account", account_.c_str(), nullptr);
    if (error) return fail(Errc::kIo, take_error(error));
    if (!secret) return fail(Errc::kNotFound, "no entry");  // the service answered: nothing stored
    std::string text(secret);
    secret_password_free(secret);  // wipes the library's copy
    return text;
  }

  Result<void> write_secret(std::string_view text) override {
    GError* error = nullptr;
    const std::string secret(text);
    const gboolean stored = secret_password_store_sync(identity_schema(), SECRET_COLLECTION_DEFAULT, "Korvane identity",
                                                       secret.c_str(), nullptr, &error, "service",
                                                       service_name_.c_str(), "account", account_.c_str(), nullptr);
    if (error) return fail(Errc::kIo, take_error(error));
    if (!stored) return fail(Errc::kIo, "the secret service did not store the entry");
    return {};
  }

 private:
  SecretService* service_;
  std::string service_name_;
  std::string account_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> open_libsecret_entry(std::string_view service, std::string_view account) {
  // Opening a session needs both a session bus and a Secret Service on it (started on demand if
  // one is installed); without either the store counts as one that cannot be opened.
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error || !secret_service) {
    if (secret_service) g_object_unref(secret_service);
    return fail(Errc::kUnavailable, take_error(error));
  }
  return std::unique_ptr<CredentialEntry>(new LibsecretEntry(secret_service, service, account));
}

}  // namespace korvane::app
