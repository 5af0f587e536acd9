// Serves the packaged page to the web view under the application's own scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/shell/page_assets.h"

namespace kestrel::platform {

// Registers the page scheme on `context` as a secure, CORS-enabled scheme answered from
// `assets`, which must outlive the context.
void serve_page_scheme(WebKitWebContext* context, const PageAssets* assets);

}  // namespace kestrel::platform
