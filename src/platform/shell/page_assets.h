// The packaged page: every file under web/, Brotli-compressed into the executable by a build step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::platform {

struct PageAsset {
  std::string_view key;                  // "/" + path relative to web/, case kept
  std::span<const std::uint8_t> brotli;  // the whole file as one Brotli stream
};

struct PageAssets {
  std::span<const PageAsset> files;
  // One "'sha256-…'" text per page module (.js), ascending by path.
  std::span<const std::string_view> script_hashes;
};

// The table generated at build time.
const PageAssets& packaged_page();

// The entry whose key equals `key` exactly, decompressed; nullopt when there is none.
std::optional<std::string> read_page_asset(const PageAssets& assets, std::string_view key);

// The content type for a key's extension ("text/html; charset=utf-8", "text/javascript", ...).
std::string_view content_type_for(std::string_view key);

}  // namespace kestrel::platform
