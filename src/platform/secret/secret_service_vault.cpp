/*
 * Keeps the protection key as a base64 text item in the desktop keyring. fetch() first asks the
 * session bus whether a Secret Service can be reached, then searches for the item by its
 * attributes and has read_item() unlock, load and decode it. The result is a state with a detail
 * text, and the states matter: absent lets the caller make a new key, while failed must not.
 * store() writes under the same schema and attributes that fetch() searches for, so the two have
 * to change together.
 */
#include "platform/secret/secret_service_vault.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret/base64.h"
#include "platform/secret/keyring_deadline.h"

namespace kestrel::platform {

namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "settings-protection";
constexpr const char* kItemLabel = "com.kestrel2.app settings protection key";
constexpr const char* kServiceName = "org.freedesktop.secrets";

// Built on the first call and kept for the whole run, so the returned pointer stays valid.
// Changing the schema name or the attribute would hide keys stored earlier.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kestrel2.app.ProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error, or
// one without a message, gives the fallback.
std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

KeyVault::Lookup answer(KeyVault::State state, std::string detail) {
  KeyVault::Lookup lookup;
  lookup.state = state;
  lookup.detail = std::move(detail);
  return lookup;
}

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

// Asks the bus itself, which answers at once even while the service is busy or still starting.
// Nothing (no answer) when the bus could be asked and the service can be reached.
std::optional<KeyVault::Lookup> unreachable_service() {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    return answer(KeyVault::State::no_service,
                  "no session bus: " + error_text(error, "it cannot be reached"));
  }
  // Returns null on failure with the shared error set. Both callers return at once in that case,
  // so the second call starts with a clean error. A reply of another type than reply_type also
  // counts as a failure.
  auto ask_bus = [&](const char* method, GVariant* parameters,
                     const char* reply_type) -> GVariant* {
    return g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  };
  GVariant* owned = ask_bus("NameHasOwner", g_variant_new("(s)", kServiceName), "(b)");
  if (!owned) {
    return answer(KeyVault::State::failed,
                  "the session bus did not answer: " + error_text(error, "no reply"));
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return std::nullopt;

  // A service that is not running may still be started by the bus on demand, so finding its name
  // in this list is enough to go on.
  GVariant* activatable = ask_bus("ListActivatableNames", nullptr, "(as)");
  if (!activatable) {
    return answer(KeyVault::State::failed,
                  "the session bus did not answer: " + error_text(error, "no reply"));
  }
  bool startable = false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(activatable, "(as)", &names);
  // The "&s" format lends each name from the reply instead of copying it, so the reply must
  // outlive the loop.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::strcmp(name, kServiceName) == 0) startable = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(activatable);
  if (startable) return std::nullopt;
  return answer(KeyVault::State::no_service, "no Secret Service on the session bus");
}

// Turns one found item into an answer: found with the key, or failed with the reason. It never
// answers absent, because an item that exists but cannot be read must not be replaced by a new
// key.
KeyVault::Lookup read_item(SecretService* service, SecretItem* item) {
  GError* error = nullptr;
  if (secret_item_get_locked(item)) {
    GList* wanted = g_list_append(nullptr, item);
    GList* unlocked = nullptr;
    // May show a prompt and block until the user answers it. A dismissed prompt can end without an
    // error and with nothing unlocked, so both outcomes are checked below.
    secret_service_unlock_sync(service, wanted, nullptr, &unlocked, &error);
    g_list_free(wanted);
    bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error || !opened) {
      return answer(KeyVault::State::failed,
                    "the keyring stayed locked: " + error_text(error, "the unlock was dismissed"));
    }
  }
  // The search in fetch() does not ask for secrets to be loaded, so the value has to be fetched
  // here, once the item is unlocked.
  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    return answer(KeyVault::State::failed,
                  "the keyring did not give the protection key: " + error_text(error, "no secret"));
  }
  SecretValue* value = secret_item_get_secret(item);
  const gchar* text = value ? secret_value_get_text(value) : nullptr;
  auto key = text ? base64_decode(text) : std::nullopt;
  if (value) secret_value_unref(value);
  KeyVault::Lookup lookup;
  // The size is checked before the copy because lookup.key has a fixed size; a longer value would
  // be written past its end.
  if (!key || key->size() != kProtectionKeySize) {
    lookup = answer(KeyVault::State::failed, "the keyring holds a damaged protection key");
  } else {
    lookup.state = KeyVault::State::found;
    std::copy(key->begin(), key->end(), lookup.key.begin());
  }
  // The decoded bytes are wiped whether or not they made a usable key.
  if (key) OPENSSL_cleanse(key->data(), key->size());
  return lookup;
}

class SecretServiceKeyring final : public KeyVault {
 public:
  Lookup fetch() override {
    // Asked first so that a desktop without a keyring service gives no_service, which allows a key
    // file, instead of failed.
    if (auto unreachable = unreachable_service()) return *unreachable;
    GError* error = nullptr;
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
      return answer(State::failed,
                    "the keyring could not be opened: " + error_text(error, "no service"));
    }
    // Locked items are listed too: a locked keyring must never read as one without our key.
    GHashTable* attributes =
        secret_attributes_build(key_schema(), kPurposeAttribute, kPurpose, nullptr);
    GList* items = secret_service_search_sync(service.get(), key_schema(), attributes,
                                              SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(items, g_object_unref);
      return answer(State::failed, "the keyring lookup failed: " + error_text(error, "no answer"));
    }
    // If several items match, the first one listed is used.
    if (items) {
      Lookup lookup = read_item(service.get(), SECRET_ITEM(items->data));
      g_list_free_full(items, g_object_unref);
      return lookup;
    }
    // A keyring without a default collection was never set up by this user; storing there would
    // only raise a prompt to create one.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) {
      return answer(State::failed, "the keyring's collections could not be read: " +
                                       error_text(error, "no answer"));
    }
    if (!collection) return answer(State::unused, "the keyring has no default collection");
    return answer(State::absent, "the keyring holds no protection key");
  }

  Status store(const ProtectionKey& key) override {
    // The password call stores a null-terminated text, and raw key bytes may contain zeros, hence
    // base64. An item with the same attributes in the collection is replaced.
    std::string encoded = base64_encode(key.data(), key.size());
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 kItemLabel, encoded.c_str(), nullptr, &error,
                                                 kPurposeAttribute, kPurpose, nullptr);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!stored || error) return fail(error_text(error, "the keyring did not store the key"));
    return {};
  }
};

}  // namespace

std::shared_ptr<KeyVault> secret_service_keyring() {
  return std::make_shared<SecretServiceKeyring>();
}

std::shared_ptr<KeyVault> secret_service_vault(std::chrono::milliseconds deadline) {
  return keyring_with_deadline(secret_service_keyring(), deadline);
}

}  // namespace kestrel::platform
