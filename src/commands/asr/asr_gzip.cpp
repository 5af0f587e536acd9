#include "commands/asr/asr_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kestrel {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's way to ask for a gzip wrapper
constexpr std::size_t kStep = 64 * 1024;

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
  if (bytes.size() > std::numeric_limits<uInt>::max()) return read_failed("input too large");
  z_stream stream{};
  int code = inflateInit2(&stream, kGzipWindowBits);
  if (code != Z_OK) return read_failed(zlib_text(stream, code));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  for (;;) {
    if (out.size() >= cap) {
      inflateEnd(&stream);
      return read_failed("payload inflates past " + std::to_string(cap) + " bytes");
    }
    const std::size_t before = out.size();
    const std::size_t room = std::min(kStep, cap - before);
    // One byte beyond the cap tells a payload of exactly `cap` bytes from a larger one.
    out.resize(before + room + (before + room == cap ? 1 : 0));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(out.size() - before);
    code = inflate(&stream, Z_NO_FLUSH);
    out.resize(out.size() - stream.avail_out);
    if (code == Z_STREAM_END) {
      if (out.size() > cap) break;
      inflateEnd(&stream);
      return out;
    }
    if (code == Z_BUF_ERROR && stream.avail_in == 0) {
      inflateEnd(&stream);
      return read_failed("unexpected end of file");
    }
    if (code != Z_OK && code != Z_BUF_ERROR) {
      std::string text = zlib_text(stream, code);
      inflateEnd(&stream);
      return read_failed(text);
    }
  }
  inflateEnd(&stream);
  return read_failed("payload inflates past " + std::to_string(cap) + " bytes");
}

}  // namespace kestrel
