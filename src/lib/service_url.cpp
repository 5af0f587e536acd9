#include "lib/service_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kestrel {
namespace {

namespace urls = boost::urls;

std::string text_of(urls::string_view view) { return std::string(view.data(), view.size()); }

// The checks a URL's authority and a host setting share. The host is left as written: one that
// needs decoding is refused rather than decoded into the resolver, SNI and the Host header.
Status check_authority(const urls::authority_view& authority) {
  if (authority.has_userinfo()) return fail("URL must not hold user information");
  switch (authority.host_type()) {
    case urls::host_type::name:
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      break;
    // An IPvFuture literal such as "[v1.x]" is good grammar to the parser but ends up here.
    default:
      return fail("URL host is not a host name or an IP address");
  }
  if (authority.encoded_host().empty()) return fail("URL has no host");
  if (authority.encoded_host().find('%') != urls::string_view::npos) {
    return fail("URL host holds a character a host name cannot");
  }
  // port_number() is also 0 for an empty port, as in "host:", and for one above 65535, so this one
  // test covers those cases too.
  if (authority.has_port() && authority.port_number() == 0) {
    return fail("URL port is not a number from 1 to 65535");
  }
  return {};
}

}  // namespace

Result<ServiceUrl> parse_wss_url(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return fail("URL is malformed: " + parsed.error().message());
  const urls::url_view& url = *parsed;
  if (url.scheme_id() == urls::scheme::ws) {
    return fail("only wss:// URLs are allowed; ws:// would send the key in the clear");
  }
  if (url.scheme_id() != urls::scheme::wss) return fail("URL scheme must be wss");
  if (url.has_fragment()) return fail("URL must not hold a fragment");
  if (!url.has_authority()) return fail("URL has no host");
  if (auto checked = check_authority(url.authority()); !checked) {
    return std::move(checked).take_error();
  }

  ServiceUrl out;
  out.host = text_of(url.encoded_host_address());
  out.port = url.has_port() ? text_of(url.port()) : "443";
  out.target = text_of(url.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  // IPv6 addresses keep their brackets here.
  const std::string written_host = text_of(url.encoded_host());
  out.host_header = out.port == "443" ? written_host : written_host + ":" + out.port;
  return out;
}

// The whole value must parse as an authority, so a scheme, path or query in it is refused by the
// parser.
Status check_plain_host(std::string_view value) {
  auto parsed = urls::parse_authority(urls::string_view(value.data(), value.size()));
  if (!parsed) return fail("URL is malformed: " + parsed.error().message());
  return check_authority(*parsed);
}

}  // namespace kestrel
