// The one parser of service URLs: what a wss:// endpoint is taken apart into, and what it refuses.
#include "lib/service_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

// Each row gives a URL and either its four parts or, with an empty host, a fragment of the
// refusal. The host loses its IPv6 brackets while the Host header keeps them, and the header names
// the port only when it is not 443: h:443 gives "h", h:8443 gives "h:8443". A missing path becomes
// "/", also in front of a query, so h?q=1 has the target "/?q=1".
TEST(ServiceUrl, ParsesOnlySecureUrls) {
  struct Case {
    std::string url;
    std::string host, port, target, host_header;  // empty host: refused
    // Accepted rows leave this out. A refused row must fill it, since searching for an empty
    // string succeeds in any text.
    std::string reason = {};                      // part of the refusal's text
  };
  const Case cases[] = {
      {"wss://openspeech.bytedance.com/api/v4/ast/v2/translate", "openspeech.bytedance.com", "443",
       "/api/v4/ast/v2/translate", "openspeech.bytedance.com"},
      {"WSS://h:8443", "h", "8443", "/", "h:8443"},
      {"wss://h:443/p", "h", "443", "/p", "h"},
      {"wss://h?q=1", "h", "443", "/?q=1", "h"},
      {"wss://[::1]:9000/p", "::1", "9000", "/p", "[::1]:9000"},
      {"wss://127.0.0.1/p", "127.0.0.1", "443", "/p", "127.0.0.1"},
      {"wss://under_score.example/p", "under_score.example", "443", "/p", "under_score.example"},
      {"ws://h/p", "", "", "", "", "ws:// would send the key in the clear"},
      {"https://h/p", "", "", "", "", "scheme must be wss"},
      {"wss://user:pw@h/p", "", "", "", "", "user information"},
      {"wss://h:0/p", "", "", "", "", "port"},
      {"wss://h:70000/p", "", "", "", "", "port"},
      {"wss://h:/p", "", "", "", "", "port"},
      {"wss:///p", "", "", "", "", "no host"},
      {"wss://h%2Fx/p", "", "", "", "", "a character a host name cannot"},
      {"wss://[v1.x]/p", "", "", "", "", "not a host name or an IP address"},
      {"wss://h/p q", "", "", "", "", "malformed"},
      {"wss://h/p\r\nX: y", "", "", "", "", "malformed"},
      {"wss://h/p#frag", "", "", "", "", "fragment"},
      {"h/p", "", "", "", "", "malformed"},
  };
  for (const auto& c : cases) {
    auto url = parse_wss_url(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(url.ok()) << c.url;
      EXPECT_NE(url.error().find(c.reason), std::string::npos) << c.url << ": " << url.error();
      // The password of the user:pw row must not be echoed in the error. No other refused URL
      // contains "pw", so the check can run on every refusal.
      EXPECT_EQ(url.error().find("pw"), std::string::npos) << url.error();
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
  }
}

}  // namespace
}  // namespace kestrel
