// How the web view draws: without GL exactly when no GPU render node can be opened and the
// environment made no choice of its own.
#include "platform/shell/rendering_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kestrel::platform;
namespace fs = std::filesystem;

struct DriFolder {
  fs::path dir;
  DriFolder() {
    std::string pattern = (fs::temp_directory_path() / "dri-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~DriFolder() { fs::remove_all(dir); }
  void add(const std::string& name,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(dir / name).put('\0');
    fs::permissions(dir / name, perms);
  }
};

TEST(RenderingMode, HardwareGlNeedsARenderNodeThatOpens) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    bool writable;
    bool expected;
  };
  const Case cases[] = {
      {"no device folder at all", {}, true, false},
      {"a card node only (display, no rendering)", {"card0"}, true, false},
      {"a render node", {"card0", "renderD128"}, true, true},
      {"a render node this user may not open", {"renderD128"}, false, false},
  };
  for (const auto& c : cases) {
    DriFolder folder;
    if (c.nodes.empty()) fs::remove_all(folder.dir);
    for (const auto& node : c.nodes) {
      folder.add(node,
                 c.writable ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
    }
    // root opens anything: a node it may "not open" cannot be shown to it.
    if (!c.writable && ::geteuid() == 0) continue;
    EXPECT_EQ(hardware_gl_available(folder.dir), c.expected) << c.what;
  }
}

TEST(RenderingMode, SoftwareOnlyWithoutGlAndWithoutAChoiceInTheEnvironment) {
  EXPECT_EQ(choose_rendering_mode(false, false), RenderingMode::kWithoutGl);
  EXPECT_EQ(choose_rendering_mode(true, false), RenderingMode::kWebViewDefault);
  EXPECT_EQ(choose_rendering_mode(false, true), RenderingMode::kWebViewDefault);
  EXPECT_EQ(choose_rendering_mode(true, true), RenderingMode::kWebViewDefault);
}

}  // namespace
