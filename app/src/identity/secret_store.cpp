// The credential store on Linux: one entry in the Secret Service (GNOME Keyring, KWallet, ...),
// reached through libsecret over the session bus.
#include <libsecret/secret.h>

#include <string>

#include "korvane/app/identity/keys.hpp"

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

Result<std::string> secret_of(SecretItem* item) {
  if (secret_item_get_locked(item)) return fail(Errc::kUnavailable, "the entry is locked");
  SecretValue* value = secret_item_get_secret(item);
  if (!value) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) return fail(Errc::kIo, take_error(error));
    value = secret_item_get_secret(item);
    if (!value) return fail(Errc::kIo, "the entry has no secret");
  }
  const gchar* text = secret_value_get_text(value);
  Result<std::string> secret =
      text ? Result<std::string>(std::string(text)) : Result<std::string>(fail(Errc::kIo, "the secret is not text"));
  secret_value_unref(value);
  return secret;
}

class LibsecretEntry final : public CredentialEntry {
 public:
  LibsecretEntry(SecretService* service, std::string_view service_name, std::string_view account)
      : service_(service), service_name_(service_name), account_(account) {}
  ~LibsecretEntry() override { g_object_unref(service_); }
  LibsecretEntry(const LibsecretEntry&) = delete;
  LibsecretEntry& operator=(const LibsecretEntry&) = delete;

  Result<std::string> read_secret() override {
    // Search rather than the one-call lookup: a lookup reports a locked item whose unlock prompt
    // was dismissed exactly as it reports no item, and only "no item" may lead to a new identity.
    // Locked items are listed too (their attributes stay visible), so "none" is certain. No
    // prompt here: the caller decides whether to ask for one (unlock).
    GList* items = KOR_TRY(search_items(SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return fail(Errc::kNotFound, "no entry");  // the service answered: nothing stored
    Result<std::string> secret = secret_of(SECRET_ITEM(items->data));
    g_list_free_full(items, g_object_unref);
    return secret;
  }

  Result<void> unlock() override {
    GList* items = KOR_TRY(search_items(SECRET_SEARCH_NONE));
    if (!items) return {};  // nothing to unlock: the next read says "not found"
    GError* error = nullptr;
    GList* unlocked = nullptr;
    // Shows the keyring's own prompt when it needs the password, and waits for the answer.
    secret_service_unlock_sync(service_, items, nullptr, &unlocked, &error);
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    g_list_free_full(items, g_object_unref);
    if (error) return fail(Errc::kUnavailable, take_error(error));
    if (!opened) return fail(Errc::kUnavailable, "the unlock prompt was dismissed");
    return {};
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

  Result<void> delete_secret() override {
    GError* error = nullptr;
    // False with no error means there was nothing to remove.
    secret_password_clear_sync(identity_schema(), nullptr, &error, "service", service_name_.c_str(), "account",
                               account_.c_str(), nullptr);
    if (error) return fail(Errc::kIo, take_error(error));
    return {};
  }

 private:
  // Every item with our two attributes, locked ones included; the caller frees the list.
  Result<GList*> search_items(SecretSearchFlags extra) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), service_name_.data());
    g_hash_table_insert(attributes, const_cast<char*>("account"), account_.data());
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(service_, identity_schema(), attributes,
                                   static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(items, g_object_unref);
      return fail(Errc::kIo, take_error(error));
    }
    return items;
  }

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
