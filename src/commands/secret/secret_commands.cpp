/*
 * Puts the page's secrets into protected form and reads them back. Each command takes its text
 * argument in the coroutine and hands the rest to a blocking thread, which looks up the protector
 * of the data folder and uses it. The protectors and the vault they share live in one process-wide
 * record; its mutex covers the lookup but not the protecting itself, so a slow keyring does not
 * hold up that lookup for other calls.
 */
#include "commands/secret/secret_commands.h"

#include <map>
#include <mutex>

#include "lib/runtime.h"
#include "logging/session_log.h"
#include "platform/secret/secret_protector.h"
#include "platform/secret/secret_service_vault.h"

namespace kestrel {

namespace {

// One protector per data folder, so that a key once found serves every later call of the run.
struct Protectors {
  std::mutex mutex;
  // Kept apart from the pointer because null is a valid choice, meaning the key file alone;
  // testing the pointer would bring the keyring back on the next lookup.
  bool vault_chosen = false;
  std::shared_ptr<platform::KeyVault> vault;
  std::map<std::filesystem::path, std::shared_ptr<platform::SecretProtector>> by_dir;
};

Protectors& protectors() {
  static Protectors instance;
  return instance;
}

Result<std::shared_ptr<platform::SecretProtector>> protector_for(CommandContext& context) {
  auto dir = resolve_app_data_dir(context.app);
  if (!dir) return std::move(dir).take_error();
  auto& all = protectors();
  std::lock_guard lock(all.mutex);
  // The keyring vault is fetched at the first lookup, so a vault set before then keeps it from
  // being asked for at all.
  if (!all.vault_chosen) {
    all.vault = platform::secret_service_vault();
    all.vault_chosen = true;
  }
  // A new folder gets an empty slot, filled under the same lock, so two first calls at once end up
  // sharing one protector.
  auto& slot = all.by_dir[*dir];
  if (!slot) slot = std::make_shared<platform::SecretProtector>(*dir, all.vault);
  return slot;
}

CommandResult protect_now(CommandContext& context, const std::string& text) {
  auto protector = protector_for(context);
  if (!protector) return std::move(protector).take_error();
  auto protected_text = (*protector)->protect(text);
  if (!protected_text) {
    (void)append_log_entry(context.log, "secret", "ERROR",
                           "protect_secret failed: " + protected_text.error());
    return fail("SECRET_PROTECT_FAILED: " + protected_text.error());
  }
  (void)append_log_entry(context.log, "secret", "INFO", "protect_secret invoked");
  return OrderedJson(std::move(*protected_text));
}

CommandResult unprotect_now(CommandContext& context, const std::string& protected_text) {
  auto protector = protector_for(context);
  if (!protector) return std::move(protector).take_error();
  auto plain = (*protector)->unprotect(protected_text);
  // Two outcomes are told apart: an error result fails the command, while a success without a
  // value means the text could not be unprotected and is answered as an empty string.
  if (!plain) {
    (void)append_log_entry(context.log, "secret", "ERROR",
                           "unprotect_secret failed: " + plain.error());
    return fail("SECRET_UNPROTECT_FAILED: " + plain.error());
  }
  // Whether the text could be read says nothing about its value, and it tells whoever reads the
  // log why the settings form asks for a key again.
  (void)append_log_entry(context.log, "secret", *plain ? "INFO" : "WARN",
                         *plain ? "unprotect_secret invoked"
                                : "unprotect_secret invoked; the text could not be unprotected "
                                  "and reads as empty");
  return OrderedJson(plain->value_or(std::string()));
}

}  // namespace

void set_secret_key_vault(std::shared_ptr<platform::KeyVault> vault) {
  auto& all = protectors();
  std::lock_guard lock(all.mutex);
  all.vault = std::move(vault);
  all.vault_chosen = true;
  // Existing protectors were built with the previous vault, so they are dropped and rebuilt on
  // demand. A call already under way keeps its own through the shared pointer.
  all.by_dir.clear();
}

boost::asio::awaitable<CommandResult> protect_secret(CommandContext context, CommandArgs args) {
  auto text = args.text("text");
  if (!text) co_return std::move(text).take_error();
  // A named local: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  auto work = [context, text = std::move(*text)]() mutable { return protect_now(context, text); };
  co_return co_await runtime::run_blocking(std::move(work));
}

boost::asio::awaitable<CommandResult> unprotect_secret(CommandContext context, CommandArgs args) {
  auto protected_text = args.text("protectedText");
  if (!protected_text) co_return std::move(protected_text).take_error();
  // The closure owns its context and text because it runs on another thread.
  auto work = [context, protected_text = std::move(*protected_text)]() mutable {
    return unprotect_now(context, protected_text);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace kestrel
