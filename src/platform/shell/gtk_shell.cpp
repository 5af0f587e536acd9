// The window shell on GTK 3 and WebKitGTK: one window with one web view showing the packaged page,
// the command bridge (a script message handler with reply) and the page's event channels.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "lib/dispatcher.h"
#include "platform/shell/app_origin.h"
#include "platform/shell/bridge_message.h"
#include "platform/shell/host_page_script.h"
#include "platform/shell/page_channels.h"
#include "platform/shell/page_scheme.h"
#include "platform/shell/rendering_mode.h"
#include "platform/shell/reply_once.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_app_handle.h"
#include "platform/shell/shell_log.h"

namespace kestrel::platform {

namespace {

// Sends one reply text to the page on the main thread, then lets go of the reply and its context.
void return_reply_on_main_thread(WebKitScriptMessageReply* reply, JSCContext* context,
                                 std::string text) {
  // Carries everything the main thread needs, since the calling thread may have moved on by then.
  // It owns one reference to the reply and one to the context, which the destroy function below
  // gives back.
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
  };
  // Runs the job at once if the caller may use the main context, and queues it otherwise, so
  // handlers can answer from any thread. GLib calls the destroy function after the job, which is
  // why the references are released there and not in the job itself.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        JSCValue* value = jsc_value_new_string(job->context, job->text.c_str());
        webkit_script_message_reply_return_value(job->reply, value);
        g_object_unref(value);
        return G_SOURCE_REMOVE;
      },
      new Job{reply, context, std::move(text)},
      [](gpointer data) {
        auto* job = static_cast<Job*>(data);
        webkit_script_message_reply_unref(job->reply);
        g_object_unref(job->context);
        delete job;
      });
}

// The answer sink of one call: takes its own references to the reply and the value's context and
// hands both to the main thread with the one answer.
AnswerSink reply_sink(std::string command, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Both references are needed because the signal's own arguments are not guaranteed to outlive
  // it, while an answer may come much later. The sink passes them on without taking new ones, so
  // it must be called exactly once: a second call would release them twice, and no call would leak
  // them.
  auto* held_reply = webkit_script_message_reply_ref(reply);
  auto* held_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  return [command = std::move(command), held_reply, held_context](bool ok, std::string payload) {
    return_reply_on_main_thread(held_reply, held_context, bridge_reply(command, ok, payload));
  };
}

// Reads the number at a dot-separated position, counted from 0. For "2.10.3" and index 1 it steps
// past the first dot and reads 10. A missing part gives 0, and reading stops at the first
// non-digit, so "4-beta" gives 4.
int version_part(const std::string& version, int index) {
  int part = 0;
  std::size_t at = 0;
  for (int i = 0; i < index && at != std::string::npos; ++i) {
    at = version.find('.', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return 0;
  for (; at < version.size() && version[at] >= '0' && version[at] <= '9'; ++at) {
    part = part * 10 + (version[at] - '0');
  }
  return part;
}

class GtkShell final : public Shell {
 public:
  // app_ is built from config_, not from the parameter, which has been moved from by then. This
  // works because config_ is declared before app_; members are initialised in the order of their
  // declaration.
  GtkShell(ShellConfig config, CommandHandler handler, SetupHook setup, PageLostHook page_lost,
           RenderingMode rendering)
      : config_(std::move(config)),
        handler_(std::move(handler)),
        setup_(std::move(setup)),
        page_lost_(std::move(page_lost)),
        rendering_(rendering),
        app_(config_.identifier, config_.package) {}

  ~GtkShell() override {
    if (channels_) channels_->close();
    // Each call removes one idle source, so it is repeated until none is left. These sources carry
    // this shell as their data and would otherwise run on a destroyed object.
    while (g_idle_remove_by_data(this)) {
    }
    // Still set when the window was never destroyed, for instance when the event loop never ran.
    // Without the disconnects, destroying the window would call on_window_destroy and try to quit
    // a loop that may not be running.
    if (window_) {
      // Torn down without its event loop having ended it: nothing of this shell may run now.
      g_signal_handlers_disconnect_by_data(window_, this);
      if (view_) g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
    // These two can be set without a window when build() stopped early. The handlers are
    // disconnected before the references are dropped, as WebKit may keep the objects alive for
    // longer than this shell.
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
  }

  Status build();
  int run() override;
  const AppHandle& app() const override { return app_; }

 private:
  WebKitWebContext* make_context();
  void handle_call(JSCValue* message, WebKitScriptMessageReply* reply);
  bool allows_navigation_to(const char* uri) const;
  void deliver_channel_events();
  void set_window_icon();
  void recover_lost_page();

  static gboolean on_call(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_ready(gpointer self);
  static gboolean on_channel_events(gpointer self);

  ShellConfig config_;
  CommandHandler handler_;
  SetupHook setup_;
  PageLostHook page_lost_;
  RenderingMode rendering_;
  ShellAppHandle app_;
  // When the page was last loaded anew after a loss: a page whose process dies on every load is
  // not reloaded for ever.
  std::deque<std::chrono::steady_clock::time_point> page_reloads_;
  // Loaded first by on_ready and again after a lost web process.
  std::string start_url_;
  std::string origin_;  // the only origin whose documents may call commands
  // Null until build() creates it, which the destructor allows for.
  std::shared_ptr<PageChannels> channels_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The shell holds no counted reference to the window or the view. Both are set to null when the
  // window is destroyed, so callbacks that can run later test them first.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

WebKitWebContext* GtkShell::make_context() {
  // The web view's data (local storage above all) lives under the application data directory, so
  // the page's stored settings survive a restart.
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data directory the shell still starts, on an ephemeral store that writes nothing to
  // disk.
  if (auto dir = app_.app_data_dir(); dir) {
    std::string base = (*dir / "webview").string();
    std::string cache = (*dir / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    shell_log_error("no application data directory (" + dir.error() +
                    "); the page's local storage lasts for this run only");
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the local one can go.
  g_object_unref(data);
  return context;
}

// Sets up everything up to a window that is not yet shown and a view that has loaded nothing;
// run() does the rest. On failure it returns with the members made so far in place, and the
// destructor releases them.
Status GtkShell::build() {
  if (config_.dev_server_url) {
    start_url_ = *config_.dev_server_url;
  } else {
    // Assets are required only without a development server. With one they are optional, and the
    // page scheme is served only if they are there.
    if (!config_.assets) return fail("SHELL_BUILD_FAILED|the packaged page is missing");
    start_url_ = packaged_page_url(config_.window.entry_page);
  }
  // Settled before anything is created, because both the command check and the navigation check
  // compare against it. A start address without a host could pass neither.
  auto origin = origin_of(start_url_);
  if (!origin) return fail("SHELL_BUILD_FAILED|the start page " + start_url_ + " has no origin");
  origin_ = *origin;

  // Adding an idle source is allowed from any thread, so this wake-up can come from a worker while
  // the delivery itself runs in the main loop, where WebKit must be used.
  channels_ = PageChannels::create(
      [this] { g_idle_add_full(G_PRIORITY_DEFAULT, on_channel_events, this, nullptr); });

  context_ = make_context();
  if (config_.assets) serve_page_scheme(context_, config_.assets);
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  std::string script = host_page_script(config_.deployment);
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only, so embedded frames do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // The signal's detail must be connected before the handler is registered.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_call), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, kBridgeHandlerName, nullptr)) {
    return fail("SHELL_BUILD_FAILED|the command bridge could not be registered");
  }

  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new with properties. Both objects must therefore be complete before this point.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                   "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
  if (rendering_ == RenderingMode::kWithoutGl) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), config_.window.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
  set_window_icon();
  // The container takes over the view's floating reference; from here on the view lives and dies
  // with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
  return {};
}

// The icon is optional: a missing setting, missing assets or an unreadable image leave the window
// without one and do not fail the build.
void GtkShell::set_window_icon() {
  if (!config_.assets || config_.window.icon.empty()) return;
  auto png = read_page_asset(*config_.assets, "/" + config_.window.icon);
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    // The pixbuf belongs to the loader. The window takes its own reference, so the loader can be
    // released at the end.
    gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
    shell_log_error("the window icon " + config_.window.icon + " could not be read: " +
                    (error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

int GtkShell::run() {
  gtk_widget_show_all(window_);
  // The start-up hook runs inside the event loop, before the page is asked for, so it has
  // finished before the page's first command arrives.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
  // Blocks until on_window_destroy quits the loop.
  gtk_main();
  return 0;
}

gboolean GtkShell::on_ready(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Exceptions are caught here because they must not pass through GLib's C frames. A failed hook
  // is logged and the page is loaded all the same.
  if (shell->setup_) {
    try {
      shell->setup_(shell->app_);
    } catch (const std::exception& e) {
      shell_log_error(std::string("the start-up hook failed: ") + e.what());
    } catch (...) {
      shell_log_error("the start-up hook failed");
    }
  }
  // The hook may have closed the window, in which case there is no view left to load.
  if (shell->view_) webkit_web_view_load_uri(shell->view_, shell->start_url_.c_str());
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::on_call(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShell*>(self)->handle_call(message, reply);
  return TRUE;  // answered, now or later, through `reply`
}

void GtkShell::handle_call(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The signal does not say which document posted; the view's current address does. Navigation
  // away from the application's origin is refused, so this is the calling document.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // Checked before the message is read, so a foreign page gets no further than this refusal. A
  // view that is gone or has no address is refused as well.
  if (!uri || !is_same_origin(uri, origin_)) {
    shell_log_error("refused a command from a page outside " + origin_);
    reply_sink("", message, reply)(
        false, "HOST_ORIGIN_REFUSED|only pages of " + origin_ + " may call commands");
    return;
  }

  std::string text;
  // A message of another type leaves the text empty. That is not JSON, so it is refused below like
  // any malformed message.
  if (jsc_value_is_string(message)) {
    char* chars = jsc_value_to_string(message);
    text = chars ? chars : "";
    g_free(chars);
  }
  auto call = parse_bridge_call(text);
  if (!call) {
    shell_log_error("refused a malformed command message: " + call.error());
    reply_sink("", message, reply)(false, call.error());
    return;
  }

  const std::string name = call->name;
  // Shared by the reply function given to the handler and by the fallback answers below, so the
  // handler may keep it and answer long after this method has returned.
  auto once = std::make_shared<ReplyOnce>(name, reply_sink(name, message, reply));
  // Made before the handler call, because that call moves the arguments away. It combines the page
  // that is current now with the token the caller sent.
  ChannelResolver channels =
      channels_->resolver_for(channels_->current_page(), call->page, call->args);
  try {
    // False means the handler knows no such command. True means it has taken the call, and its
    // answer may still be to come.
    if (!handler_(name, std::move(call->args), std::move(channels), ReplyOnce::reply_fn(once))) {
      once->answer(false, Dispatcher::unknown_command_error(name));
    }
  } catch (const std::exception& e) {
    shell_log_error("command " + name + " threw: " + e.what());
    once->answer(false, command_failure_text(name, e.what()));
  } catch (...) {
    shell_log_error("command " + name + " threw");
    once->answer(false, command_failure_text(name, "unknown failure"));
  }
}

bool GtkShell::allows_navigation_to(const char* uri) const {
  return uri && is_same_origin(uri, origin_);
}

// Returning TRUE tells WebKit the decision has been made here. Anything but a new window or a
// navigation returns FALSE and gets WebKit's default treatment.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    shell_log_error("refused to open a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The shell's own load of the start page passes this test too, since origin_ was derived from
  // that address. Addresses without a host, such as data: ones, have no origin and are refused.
  if (shell->allows_navigation_to(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // Just the origin is logged, as paths and queries may carry private data.
    auto origin = uri ? origin_of(uri) : std::nullopt;
    shell_log_error("refused navigation to " + origin.value_or("a page without an origin"));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: channels of the old one must not reach it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->channels_->begin_page();
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer self) {
  shell_log_error(std::string("the web process ended: ") +
                  (reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                   : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit exceeded"
                                                                        : "terminated"));
  static_cast<GtkShell*>(self)->recover_lost_page();
}

void GtkShell::recover_lost_page() {
  // The lost document's channels are dead from here on: nothing queued for it is delivered.
  channels_->begin_page();
  if (page_lost_) {
    try {
      page_lost_();
    } catch (const std::exception& e) {
      shell_log_error(std::string("ending what the lost page had started failed: ") + e.what());
    } catch (...) {
      shell_log_error("ending what the lost page had started failed");
    }
  }
  constexpr std::size_t kReloadLimit = 3;
  constexpr auto kReloadWindow = std::chrono::minutes(1);
  auto now = std::chrono::steady_clock::now();
  // Times are added in order, so the loop can stop at the first one still inside the window. The
  // steady clock keeps changes of the system time from shortening or stretching it.
  while (!page_reloads_.empty() && now - page_reloads_.front() > kReloadWindow) {
    page_reloads_.pop_front();
  }
  // Losses at 0, 10 and 20 seconds are each followed by a reload; one at 30 finds three entries
  // and ends here. Had it come at 65, the entry from 0 would have been dropped and the page loaded
  // again.
  if (page_reloads_.size() >= kReloadLimit) {
    shell_log_error("the page was lost " + std::to_string(kReloadLimit + 1) +
                    " times within a minute; it is not loaded again");
    return;
  }
  page_reloads_.push_back(now);
  shell_log_info("loading the page anew");
  if (view_) webkit_web_view_load_uri(view_, start_url_.c_str());
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Leads into on_window_destroy, so a close asked for by the page ends the program the same way
  // as the window's own close button.
  if (shell->window_) gtk_widget_destroy(shell->window_);
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The pointers are cleared first: the view goes with its window, and the destructor takes a null
  // window_ as a sign that nothing is left to tear down.
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->channels_->close();
  // The only window: its end is the end of the event loop.
  gtk_main_quit();
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell_log_info("automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string& version = shell->config_.package.version;
  // WebKit wants the version as three numbers, so "2.4.1" is passed as 2, 4, 1 and a missing part
  // as 0.
  webkit_application_info_set_name(info, shell->config_.package.name.c_str());
  webkit_application_info_set_version(info, version_part(version, 0), version_part(version, 1),
                                      version_part(version, 2));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session exists only from this signal on, so its handler cannot be connected in build().
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

// WebKit accepts only a view created with the automation property set, which build() does whenever
// automation is configured.
WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The driver works on the main window's own view rather than a new one.
  return static_cast<GtkShell*>(self)->view_;
}

// Runs once for each wake-up. Several may be queued, and one that finds an empty batch does
// nothing.
gboolean GtkShell::on_channel_events(gpointer self) {
  static_cast<GtkShell*>(self)->deliver_channel_events();
  return G_SOURCE_REMOVE;
}

void GtkShell::deliver_channel_events() {
  // The batch is taken before the view is checked, so events that arrive after the window is gone
  // are dropped instead of piling up.
  Json batch = channels_->take_delivery_batch();
  if (batch.empty() || !view_) return;
  std::string script = delivery_script(batch);
  // The evaluation ends later, so its callback gets no pointer to the shell and stays valid even
  // if the shell has been destroyed. A failure is logged and the batch is not sent again.
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          shell_log_error(std::string("channel events could not be delivered: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config, CommandHandler handler,
                                            SetupHook setup, PageLostHook page_lost) {
  // Chosen before GTK and WebKit start: both read the choice once.
  static const RenderingMode rendering = apply_rendering_mode();
  // GTK starts once per process; the first shell names the program.
  static const bool display_ready = [&config] {
    // Runs for the first shell only, and reads config before it is moved into the shell below. The
    // result is kept, so a display that could not be opened is not tried again in this process.
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.window.title.c_str());
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  if (!display_ready) {
    return fail("SHELL_DISPLAY_UNAVAILABLE|GTK could not open the display (is DISPLAY set?)");
  }
  auto shell = std::make_unique<GtkShell>(std::move(config), std::move(handler), std::move(setup),
                                          std::move(page_lost), rendering);
  // On failure the half-built shell is destroyed on return, and its destructor releases what
  // build() had created.
  if (auto built = shell->build(); !built) return std::move(built).take_error();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kestrel::platform
