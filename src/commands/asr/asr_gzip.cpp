/*
 * Compresses a whole payload in a single deflate call into a buffer sized beforehand, and hands
 * inflating to gunzip_capped together with the caller's limit. The zlib stream lives only inside
 * one call, so nothing is shared between payloads.
 */
#include "commands/asr/asr_gzip.h"

#include <zlib.h>

#include "lib/gzip_reader.h"

namespace kestrel {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's way to ask for a gzip wrapper

// zlib leaves msg null for some failures; the generic text for the code then stands in.
std::string zlib_text(const z_stream& stream, int code) {
  if (stream.msg) return stream.msg;
  return zError(code);
}

Error read_failed(std::string detail) { return fail("ASR_GZIP_READ_FAILED|" + detail); }

}  // namespace

Result<std::string> gzip_asr_payload(std::span<const std::uint8_t> bytes) {
  return gzip_asr_payload(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> gzip_asr_payload(std::string_view bytes) {
  z_stream stream{};
  int code = deflateInit2(&stream, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return fail("ASR_GZIP_WRITE_FAILED|" + zlib_text(stream, code));
  std::string out;
  // The bound depends on the wrapper and level, so it is asked for after deflateInit2. With that
  // much room one Z_FINISH call can complete the stream, and anything but Z_STREAM_END counts as
  // failure.
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  code = deflate(&stream, Z_FINISH);
  if (code != Z_STREAM_END) {
    std::string text = zlib_text(stream, code);
    deflateEnd(&stream);
    return fail("ASR_GZIP_FINISH_FAILED|" + text);
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Result<std::string> gunzip_asr_payload(std::string_view bytes, std::size_t cap) {
  auto inflated = gunzip_capped(bytes, cap);
  if (!inflated) return read_failed(inflated.error());
  return inflated;
}

}  // namespace kestrel
