// The window shell: one native window showing the packaged page, the page's global host object,
// the command bridge and event channels. It knows nothing of the commands themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_handle.h"
#include "lib/command.h"
#include "lib/result.h"
#include "platform/shell/page_assets.h"

namespace kestrel::platform {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1320;
  int height = 920;
  std::string entry_page = "index.html";
  // The packaged page's file shown as the window's icon; none when empty or not packaged.
  std::string icon = "icons/32x32.png";
};

struct ShellConfig {
  std::string identifier;  // the application identifier; names the data folder
  PackageInfo package;
  WindowConfig window;
  const PageAssets* assets = nullptr;  // the packaged page
  // Development builds only: load the page from this loopback server instead of the assets.
  std::optional<std::string> dev_server_url;
  // Allow WebDriver automation of the main window (--automation).
  bool automation = false;
  // Read-only values handed to the page as `hostPageApi.deployment` (frozen).
  Json deployment = Json::object();
};

// Handles one command from the page; returns false when the name is unknown (the shell then
// rejects the call with "Command {} not found").
using CommandHandler =
    std::function<bool(std::string name, Json args, ChannelResolver channels, ReplyFn reply)>;

// Runs once on the main thread when the event loop is ready and the window exists.
using SetupHook = std::function<void(const AppHandle& app)>;

// Runs on the main thread when the page is lost: its web process crashed or was killed. Whatever
// the page had started (sessions, captures, playback) now runs where nobody can see or stop it;
// the hook ends it. The shell then loads the page anew, which starts idle.
using PageLostHook = std::function<void()>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Builds the window shell (GTK + web view); fails with the shell's own error text.
  static Result<std::unique_ptr<Shell>> build(ShellConfig config, CommandHandler handler,
                                              SetupHook setup, PageLostHook page_lost = {});

  // Runs the event loop on the calling (main) thread until the last window closes.
  virtual int run() = 0;

  virtual const AppHandle& app() const = 0;
};

}  // namespace kestrel::platform
