#include "commands/tts/tts_gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <limits>

namespace kestrel {

Result<std::string> gunzip_tts_payload(std::string_view bytes, std::size_t cap) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) {
    return fail("TTS_GZIP_READ_FAILED|compressed payload too large");
  }
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return fail("TTS_GZIP_READ_FAILED|inflate could not start");
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 32 * 1024> buffer;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string reason = rc == Z_BUF_ERROR ? "unexpected end of data"
                           : stream.msg      ? stream.msg
                                             : "corrupt data";
      inflateEnd(&stream);
      return fail("TTS_GZIP_READ_FAILED|" + reason);
    }
    const std::size_t produced = buffer.size() - stream.avail_out;
    if (out.size() + produced > cap) {
      inflateEnd(&stream);
      return fail(fmt::format("TTS_GZIP_READ_FAILED|decompressed payload exceeds {} bytes", cap));
    }
    out.append(buffer.data(), produced);
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace kestrel
