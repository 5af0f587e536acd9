// The nesting limit on JSON that peers send: exact at the limit, blind to brackets inside strings
// (escapes included), and reported as the reader's own parse error so callers need one path.
#include <gtest/gtest.h>

#include "lib/json.h"
#include "support/nested_json.h"

namespace kestrel {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PeerJson, NestingLimit) {
  using testing::nested_json;
  const std::string text_of_brackets = std::string(2'000, '[') + std::string(2'000, '{');
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"arrays at the limit", arrays(kMaxPeerJsonDepth), true},
      {"arrays one past", arrays(kMaxPeerJsonDepth + 1), false},
      {"objects and arrays at the limit", nested_json(kMaxPeerJsonDepth), true},
      {"objects and arrays one past", nested_json(kMaxPeerJsonDepth + 1), false},
      {"200,000 levels", nested_json(200'000), false},
      {"siblings at the limit do not add up",
       "[" + arrays(kMaxPeerJsonDepth - 1) + "," + arrays(kMaxPeerJsonDepth - 1) + "]", true},
      {"brackets inside a string", R"({"a":")" + text_of_brackets + R"("})", true},
      {"escaped quote keeps the string open", R"(["\")" + text_of_brackets + R"("])", true},
      {"escaped backslash closes the string", R"(["\\",)" + arrays(kMaxPeerJsonDepth) + "]", false},
      {"escaped backslash, then at the limit", R"(["\\",)" + arrays(kMaxPeerJsonDepth - 1) + "]",
       true},
      {"white space around a value", " \n" + arrays(3) + "\t", true},
      {"not JSON", "[1,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parses) {
      EXPECT_NO_THROW((void)parse_peer_json(c.text));
    } else {
      EXPECT_THROW((void)parse_peer_json(c.text), Json::parse_error);
    }
  }
}

TEST(PeerJson, ParsedValueIsTheReadersOwn) {
  const std::string text = R"({"b":[1,"x\"]"],"a":{"c":null}})";
  EXPECT_EQ(parse_peer_json(text), Json::parse(text));
  try {
    (void)parse_peer_json(arrays(kMaxPeerJsonDepth + 1));
    FAIL() << "no parse error";
  } catch (const Json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels"), std::string::npos)
        << e.what();
    // The position points at the bracket that went too deep.
    EXPECT_EQ(e.byte, kMaxPeerJsonDepth + 1u);
  }
}

}  // namespace
}  // namespace kestrel
