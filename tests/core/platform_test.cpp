#include <gtest/gtest.h>

#include <map>

#include "lib/deployment.h"
#include "lib/service_url.h"
#include "platform/appdata/app_data_dir.h"

namespace kestrel {
namespace {

std::map<std::string, std::string>* fake_env = nullptr;
const char* lookup(const char* name) {
  auto it = fake_env->find(name);
  return it == fake_env->end() ? nullptr : it->second.c_str();
}

TEST(AppDataDir, FollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: unavailable
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/op"}}, "/data/com.kestrel2.app"},
      {{{"HOME", "/home/op"}}, "/home/op/.local/share/com.kestrel2.app"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/op"}}, "/home/op/.local/share/com.kestrel2.app"},
      {{{"XDG_DATA_HOME", "relative/path"}, {"HOME", "/home/op"}},
       "/home/op/.local/share/com.kestrel2.app"},
      {{{"HOME", ""}}, ""},
      {{{"HOME", "not/absolute"}}, ""},
  };
  for (auto c : cases) {
    fake_env = &c.env;
    auto dir = platform::user_app_data_dir("com.kestrel2.app", lookup);
    if (c.expected.empty()) {
      EXPECT_FALSE(dir) << c.env.size();
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

// The same parser reads the wss:// endpoints, so a host accepted here is accepted there: names
// are left to the resolver (an underscore, a leading hyphen), anything that could add a scheme, a
// path, a query, user information or an escaped character is refused.
TEST(Deployment, OnlyPlainHostsWithOptionalPortsAreAccepted) {
  for (const char* good : {"openspeech.bytedance.com", "127.0.0.1:8443", "localhost", "a-b.c:1",
                           "[::1]:9000", "[::1]", "under_score.example", "-host"}) {
    EXPECT_TRUE(check_plain_host(good).ok()) << good;
    EXPECT_TRUE(parse_wss_url(std::string("wss://") + good + "/p").ok()) << good;
  }
  for (const char* bad : {"", "https://evil.example", "host/path", "host:0", "host:65536",
                          "host:12ab", "ho st", "host:", "[::1]x", "user@host", "host?x=1",
                          "host#f", "host\n", "[]", "ho%2fst", "[v1.x]"}) {
    EXPECT_FALSE(check_plain_host(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kestrel
