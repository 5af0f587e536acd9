// The script the shell runs at the start of every top-level document, before any page module:
// it defines `window.hostPageApi` with `core.invoke`, `core.Channel` and `deployment`.
#pragma once

#include <string>

#include "lib/json.h"

namespace kestrel::platform {

// The script message handler through which `invoke` posts its calls.
inline constexpr const char* kBridgeHandlerName = "kestrelHost";

// The script's source with `deployment` as the frozen `hostPageApi.deployment`.
std::string host_page_script(const Json& deployment);

}  // namespace kestrel::platform
