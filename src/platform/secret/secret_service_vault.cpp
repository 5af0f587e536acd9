#include "platform/secret/secret_service_vault.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/secret/base64.h"

namespace kestrel::platform {

namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "settings-protection";
constexpr const char* kItemLabel = "com.kestrel2.app settings protection key";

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

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Runs `call` on a thread of its own and waits at most `deadline`. On time-out the call is
// cancelled and left to finish on its thread, which owns everything it touches.
template <class T>
std::optional<T> call_with_deadline(std::function<T(GCancellable*)> call,
                                    std::chrono::milliseconds deadline) {
  struct Shared {
    GCancellable* cancellable = g_cancellable_new();
    std::promise<T> answer;
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->answer.get_future();
  std::thread([shared, call = std::move(call)] {
    shared->answer.set_value(call(shared->cancellable));
  }).detach();
  if (future.wait_for(deadline) != std::future_status::ready) {
    g_cancellable_cancel(shared->cancellable);
    return std::nullopt;
  }
  return future.get();
}

class SecretServiceVault final : public KeyVault {
 public:
  explicit SecretServiceVault(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  Lookup fetch() override {
    auto answer = call_with_deadline<Lookup>(
        [](GCancellable* cancellable) {
          Lookup lookup;
          GError* error = nullptr;
          gchar* stored = secret_password_lookup_sync(key_schema(), cancellable, &error,
                                                      kPurposeAttribute, kPurpose, nullptr);
          if (error) {
            lookup.detail = error_text(error, "the keyring lookup failed");
            return lookup;
          }
          if (!stored) {
            lookup.state = State::absent;
            return lookup;
          }
          auto key = base64_decode(stored);
          secret_password_free(stored);
          if (!key || key->size() != kProtectionKeySize) {
            lookup.detail = "the keyring holds a damaged protection key";
          } else {
            lookup.state = State::found;
            std::copy(key->begin(), key->end(), lookup.key.begin());
          }
          if (key) OPENSSL_cleanse(key->data(), key->size());
          return lookup;
        },
        deadline_);
    if (answer) return *answer;
    Lookup timed_out;
    timed_out.detail =
        "the keyring did not answer within " + std::to_string(deadline_.count()) + " ms";
    return timed_out;
  }

  Status store(const ProtectionKey& key) override {
    std::string encoded = base64_encode(key.data(), key.size());
    auto answer = call_with_deadline<std::string>(
        [encoded](GCancellable* cancellable) mutable {
          GError* error = nullptr;
          gboolean stored = secret_password_store_sync(
              key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, encoded.c_str(), cancellable,
              &error, kPurposeAttribute, kPurpose, nullptr);
          OPENSSL_cleanse(encoded.data(), encoded.size());
          if (!stored || error) return error_text(error, "the keyring did not store the key");
          return std::string();
        },
        deadline_);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!answer) {
      return fail("the keyring did not answer within " + std::to_string(deadline_.count()) + " ms");
    }
    if (!answer->empty()) return fail(*answer);
    return {};
  }

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::shared_ptr<KeyVault> secret_service_vault(std::chrono::milliseconds deadline) {
  return std::make_shared<SecretServiceVault>(deadline);
}

}  // namespace kestrel::platform
