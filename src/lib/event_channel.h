// The one-way, ordered channel from the native side to one page session handler.
#pragma once

#include <memory>
#include <string>

#include "lib/json.h"

namespace kestrel {

class EventChannel {
 public:
  virtual ~EventChannel() = default;

  // Sends one event; callable from any thread. Events reach the page in the order sent. Returns
  // false when the page side is gone (reloaded, closed) and the event was dropped.
  // Text that is not valid UTF-8 (a service may send such) is replaced, never thrown on.
  bool send(const Json& event) {
    return send_text(event.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  }
  bool send(const OrderedJson& event) {
    return send_text(event.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  }

  // The JSON text of one event, already encoded.
  virtual bool send_text(std::string json_text) = 0;
};

using EventChannelPtr = std::shared_ptr<EventChannel>;

}  // namespace kestrel
