#include "commands/ast/ast2_endpoint.h"

#include <cctype>

#include "lib/deployment.h"

namespace kestrel {
namespace {

Error request_failed(std::string_view why) {
  return fail("AST2_WS_REQUEST_FAILED|" + std::string(why));
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<Ast2Endpoint> parse_ast2_endpoint(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte >= 0x80) {
      return request_failed("URL holds a blank, control or non-ASCII character");
    }
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return request_failed("URL has no scheme");
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws")
    return request_failed("only wss:// URLs are allowed; ws:// would send the key in the clear");
  if (scheme != "wss") return request_failed("URL scheme must be wss");

  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos)
    return request_failed("URL must not hold a fragment");
  auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string target =
      path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) {
    return request_failed("URL must not hold user information");
  }

  Ast2Endpoint out;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return request_failed("URL host has an unclosed bracket");
    out.host = std::string(authority.substr(1, close - 1));
    for (char c : out.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return request_failed("URL host is not a valid IPv6 address");
      }
    }
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return request_failed("URL has text after its host");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : out.host) {
      if (!is_host_char(c)) return request_failed("URL host holds a character a host name cannot");
    }
  }
  if (out.host.empty()) return request_failed("URL has no host");
  if (!port.empty() || authority.ends_with(':')) {
    if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535) {
      return request_failed("URL port is not a number from 1 to 65535");
    }
    out.port = std::string(port);
  } else {
    out.port = "443";
  }
  out.target = std::move(target);
  const bool bracketed = authority.starts_with('[');
  std::string host_text = bracketed ? "[" + out.host + "]" : out.host;
  out.host_header = out.port == "443" ? host_text : host_text + ":" + out.port;
  return out;
}

std::string ast2_endpoint_url(const DoubaoAst2StartConfig& config) {
  if (auto given = trimmed_nonblank(config.endpoint)) return *given;
  return "wss://" + deployment().speech_host + std::string(kAst2DefaultPath);
}

Status check_ast2_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return fail("AST2_WS_HEADER_FAILED|failed to parse header value");
    }
  }
  return {};
}

}  // namespace kestrel
