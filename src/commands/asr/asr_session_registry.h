// The process's running recognition sessions by id. An entry owns the session's capture, its
// outbound queue and its connection; taking an entry out is the one decision that ends a session,
// so the page's stop and the reader's end can never both tear it down. The lock is held for map
// operations only: captures are stopped and joined after it is released.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/capture/capture_thread.h"
#include "commands/asr/asr_audio_path.h"
#include "lib/guarded.h"
#include "lib/result.h"
#include "net/secure_websocket.h"

namespace kestrel {

inline constexpr const char* kAsrRegistryLockFailed = "ASR_SESSION_REGISTRY_LOCK_FAILED";

struct AsrSessionEntry {
  std::string route;
  // Dropping an entry whose capture is still here sets the capture's stop flag without waiting.
  std::optional<CaptureHandle> capture;
  AsrOutboundQueuePtr queue;
  std::shared_ptr<SecureWebSocket> connection;
};

class AsrSessionRegistry {
 public:
  static AsrSessionRegistry& instance();

  // An entry already under the id is replaced and released.
  Status insert(const std::string& id, AsrSessionEntry entry);
  // Takes the entry out; none when it is not there.
  Result<std::optional<AsrSessionEntry>> remove(const std::string& id);
  // Puts one message on the session's queue under the lock, so that a stop cannot slip between
  // the look-up and the put. "ASR_SESSION_NOT_FOUND|..." or "ASR_WS_SEND_FAILED|channel closed".
  Status queue_message(const std::string& id, std::string message);
  Result<std::vector<std::string>> ids();
  bool contains(const std::string& id);

  // For tests: makes the lock unusable, as a failure inside it would.
  void poison_for_tests();

 private:
  Guarded<std::unordered_map<std::string, AsrSessionEntry>> entries_;
};

}  // namespace kestrel
