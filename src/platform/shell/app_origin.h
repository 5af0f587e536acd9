// The one origin the packaged page is served under, and the origin test that guards the command
// bridge: only documents of the application's own origin may call commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::platform {

// The packaged page's scheme and host. Never change them: the web view keys local storage by
// origin, so a new origin would lose the page's stored settings.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";

// "app://localhost/" + the entry page.
std::string packaged_page_url(std::string_view entry_page);

// "scheme://host[:port]" with scheme and host in lower case and the scheme's default port left
// out; nullopt for an address without a host (data:, about:, file:) or one that does not parse.
std::optional<std::string> origin_of(std::string_view uri);

// True when `uri` has an origin and it equals `origin`.
bool is_same_origin(std::string_view uri, std::string_view origin);

}  // namespace kestrel::platform
