/*
 * Inflates a gzip payload held in memory, growing the output by at most 64 KiB a step and giving
 * up once it passes the caller's cap. One zlib stream carries the state from step to step, and
 * every exit after a successful init releases it with inflateEnd. Failures come back as plain
 * text.
 */
#include "lib/gzip_reader.h"

#include <fmt/format.h>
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

}  // namespace

Result<std::string> gunzip_capped(std::string_view bytes, std::size_t cap) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("input too large");
  z_stream stream{};
  int code = inflateInit2(&stream, kGzipWindowBits);
  if (code != Z_OK) return fail(zlib_text(stream, code));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  for (;;) {
    const std::size_t before = out.size();
    // One byte beyond the cap tells a payload of exactly `cap` bytes from a larger one.
    const std::size_t room = std::min(kStep, cap + 1 - before);
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    code = inflate(&stream, Z_NO_FLUSH);
    // inflate leaves the unused part of the room in avail_out. With a cap of 10 and 11 bytes
    // written, the size stays 11 and the next check refuses the payload.
    out.resize(out.size() - stream.avail_out);
    if (out.size() > cap) break;
    if (code == Z_STREAM_END) {
      inflateEnd(&stream);
      return out;
    }
    // Input that runs out early gets here on the step after its last byte was used; empty input
    // gets here on the first step.
    if (code == Z_BUF_ERROR && stream.avail_in == 0) {
      inflateEnd(&stream);
      return fail("unexpected end of data");
    }
    if (code != Z_OK && code != Z_BUF_ERROR) {
      // The text is taken before inflateEnd releases the stream's state.
      std::string text = zlib_text(stream, code);
      inflateEnd(&stream);
      return fail(text);
    }
  }
  inflateEnd(&stream);
  return fail(fmt::format("payload inflates past {} bytes", cap));
}

}  // namespace kestrel
