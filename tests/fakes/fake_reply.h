// One message a fake service's responder sends, and what to do right after it is written.
#pragma once

#include <functional>
#include <string>

namespace kestrel::testing {

struct FakeReply {
  std::string bytes;  // one binary WebSocket message
  std::function<void()> on_sent;
};

}  // namespace kestrel::testing
