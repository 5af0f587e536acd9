// The process's running speech-translation sessions by id, each with its capture. Sessions are
// owned here and end when removed; the lock is held for one map operation only, never while a
// capture thread is joined.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/capture/capture_thread.h"
#include "commands/ast/ast2_session.h"
#include "lib/guarded.h"
#include "lib/result.h"

namespace kestrel {

struct Ast2SessionEntry {
  Ast2SessionPtr session;
  // Dropping an entry whose capture is still here sets the capture's stop flag without waiting.
  std::optional<CaptureHandle> capture;
};

class Ast2SessionRegistry {
 public:
  static Ast2SessionRegistry& instance();

  // An entry already under the id is replaced and dropped. "AST2_SESSION_LOCK_POISONED" when the
  // lock is poisoned (the entry is dropped then).
  Status insert(const std::string& id, Ast2SessionEntry entry);
  // Takes the entry out; none when it is not there (or the lock is poisoned). Taking out is the
  // one decision that ends a session, so only one caller can end it.
  std::optional<Ast2SessionEntry> remove(const std::string& id);
  bool contains(const std::string& id);
  // The running session under the id, if any.
  Ast2SessionPtr find(const std::string& id);
  Result<std::vector<std::string>> ids();

 private:
  Guarded<std::unordered_map<std::string, Ast2SessionEntry>> entries_;
};

}  // namespace kestrel
