/*
 * Finds packaged files by key, decompresses them, and picks content types from file extensions.
 * read_page_asset passes the matching entry's bytes to brotli_decode, which does the work anew on
 * every call, as nothing is cached. content_type_for looks at the key alone, so it also answers
 * for keys that have no entry.
 */
#include "platform/shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace kestrel::platform {

namespace {

// Decodes one whole Brotli stream; nullopt when the data is not exactly one valid stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
  // The deleter releases the decoder on every return path below; a null state means that it could
  // not be created.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  std::array<std::uint8_t, 16384> buffer;
  // Each round offers the whole buffer again, while next_in and available_in keep the input
  // position between rounds. A file of 40000 bytes can come out as 16384, 16384 and 7232 bytes.
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    // Appended before the status is looked at, because the round that ends the stream can carry
    // output too.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) {
      // Input left over after the end of the stream means that the data holds more than one
      // stream.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

// Only the last path segment counts, and only what follows its last dot: "/x/app.min.JS" gives
// "js", while "/a.b/file" gives an empty text.
std::string lower_extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::optional<std::string> read_page_asset(const PageAssets& assets, std::string_view key) {
  // A handful of entries: a plain scan keeps the lookup exact, case-sensitive and independent of
  // the table's order.
  auto it = std::find_if(assets.files.begin(), assets.files.end(),
                         [key](const PageAsset& asset) { return asset.key == key; });
  if (it == assets.files.end()) return std::nullopt;
  // An entry that fails to decode gives nullopt as well, so callers cannot tell it from a missing
  // key.
  return brotli_decode(it->brotli);
}

// The returned views point at string literals, so they stay valid however short-lived the key is.
std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"ico", "image/vnd.microsoft.icon"},
      {"icns", "image/icns"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
  };
  std::string ext = lower_extension(key);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  // Reached for an unknown extension and for a key without one.
  return "application/octet-stream";
}

}  // namespace kestrel::platform
