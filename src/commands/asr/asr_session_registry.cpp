/*
 * Keeps the running sessions in one locked map and hands entries over by moving them out, so
 * whoever removes an entry owns its teardown. Each operation tells a lock that could not be used
 * from an ordinary outcome such as an unknown id, except contains, which answers false for both.
 */
#include "commands/asr/asr_session_registry.h"

#include <stdexcept>

namespace kestrel {

AsrSessionRegistry& AsrSessionRegistry::instance() {
  // Never destroyed: sessions may still end while the process exits.
  static auto* registry = new AsrSessionRegistry();
  return *registry;
}

Status AsrSessionRegistry::insert(const std::string& id, AsrSessionEntry entry) {
  std::optional<AsrSessionEntry> replaced;
  auto done = entries_.with_lock([&](auto& map) {
    // The old entry is moved out before being overwritten, so its capture and connection are
    // released when this function returns, after the lock is given up.
    if (auto it = map.find(id); it != map.end()) replaced = std::move(it->second);
    map.insert_or_assign(id, std::move(entry));
  });
  if (replaced && replaced->queue) replaced->queue->close();
  if (!done) return fail(kAsrRegistryLockFailed);
  return {};
}

Result<std::optional<AsrSessionEntry>> AsrSessionRegistry::remove(const std::string& id) {
  std::optional<AsrSessionEntry> taken;
  auto done = entries_.with_lock([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    // Look-up, move and erase share one lock hold: of two callers removing the same id, one gets
    // the entry and the other an empty optional.
    taken = std::move(it->second);
    map.erase(it);
  });
  if (!done) return fail(kAsrRegistryLockFailed);
  return taken;
}

Status AsrSessionRegistry::queue_message(const std::string& id, std::string message) {
  // Two results are nested: the outer one says whether the lock could be used, the inner Status
  // whether the session was found and its queue took the message.
  auto outcome = entries_.with_lock([&](auto& map) -> Status {
    auto it = map.find(id);
    if (it == map.end()) return fail("ASR_SESSION_NOT_FOUND|downlink live session is not active");
    if (!it->second.queue->push(std::move(message))) {
      return fail("ASR_WS_SEND_FAILED|channel closed");
    }
    return {};
  });
  if (!outcome) return fail(kAsrRegistryLockFailed);
  return std::move(*outcome);
}

// The ids are a copied snapshot, so a session may be gone by the time the caller removes it;
// stop_all_asr_sessions skips such ids.
Result<std::vector<std::string>> AsrSessionRegistry::ids() {
  auto copied = entries_.with_lock([](auto& map) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : map) out.push_back(id);
    return out;
  });
  if (!copied) return fail(kAsrRegistryLockFailed);
  return std::move(*copied);
}

bool AsrSessionRegistry::contains(const std::string& id) {
  return entries_.with_lock([&](auto& map) { return map.contains(id); }).value_or(false);
}

void AsrSessionRegistry::poison_for_tests() {
  // The exception has to leave the callback to spoil the lock, and is then swallowed here so the
  // test carries on.
  try {
    (void)entries_.with_lock([](auto&) { throw std::runtime_error("poisoned for a test"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace kestrel
