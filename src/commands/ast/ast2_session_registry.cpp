/*
 * Keeps the running sessions in one locked map and lets removal decide who ends each of them.
 * Look-ups hand out copies, so callers go on working after the lock is free. A poisoned lock is an
 * error from insert and ids, while the other look-ups answer as if the id were absent.
 */
#include "commands/ast/ast2_session_registry.h"

namespace kestrel {

Ast2SessionRegistry& Ast2SessionRegistry::instance() {
  // Never destroyed: sessions may still end while the process exits.
  static auto* registry = new Ast2SessionRegistry();
  return *registry;
}

Status Ast2SessionRegistry::insert(const std::string& id, Ast2SessionEntry entry) {
  // Declared outside the locked section so that a replaced entry, with its session and capture, is
  // destroyed after the lock is released.
  std::optional<Ast2SessionEntry> replaced;
  auto done = entries_.with_lock([&](auto& map) {
    auto it = map.find(id);
    if (it != map.end()) replaced = std::move(it->second);
    map.insert_or_assign(id, std::move(entry));
  });
  if (!done) return fail("AST2_SESSION_LOCK_POISONED");
  return {};
}

std::optional<Ast2SessionEntry> Ast2SessionRegistry::remove(const std::string& id) {
  std::optional<Ast2SessionEntry> taken;
  (void)entries_.with_lock([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    taken = std::move(it->second);
    map.erase(it);
  });
  return taken;
}

bool Ast2SessionRegistry::contains(const std::string& id) {
  auto found = entries_.with_lock([&](auto& map) { return map.contains(id); });
  return found.value_or(false);
}

Ast2SessionPtr Ast2SessionRegistry::find(const std::string& id) {
  auto found = entries_.with_lock([&](auto& map) -> Ast2SessionPtr {
    auto it = map.find(id);
    // The copied pointer keeps the session alive even if another caller removes the entry right
    // afterwards.
    return it == map.end() ? nullptr : it->second.session;
  });
  return found.value_or(nullptr);
}

Result<std::vector<std::string>> Ast2SessionRegistry::ids() {
  auto copied = entries_.with_lock([](auto& map) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [id, entry] : map) out.push_back(id);
    return out;
  });
  if (!copied) return fail("AST2_SESSION_LOCK_POISONED");
  return std::move(*copied);
}

}  // namespace kestrel
