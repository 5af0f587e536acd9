/*
 * Brings the application up in a fixed order, then gives the calling thread to the shell's event
 * loop. The context is built first, on a helper thread, and copied into the shell's configuration.
 * The shell is then built with callbacks for commands, start-up and a lost page. The dispatcher
 * comes last because it needs the shell's app handle. A failure to create the context or the shell
 * ends the process through fatal.
 */
#include "lib/run.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "commands/ast/ast2_timing.h"
#include "lib/app_context.h"
#include "lib/command_table.h"
#include "lib/deployment.h"
#include "lib/dispatcher.h"
#include "lib/session_families.h"
#include "lib/setup_app.h"
#include "logging/console.h"
#include "logging/log_state.h"
#include "platform/shell/shell.h"

namespace kestrel {

namespace {

// Gives the console up to two seconds to write the message, since _Exit skips static destructors
// and exit handlers and would not wait for it.
[[noreturn]] void fatal(const std::string& message) {
  write_console_line(ConsoleStream::error, message);
  (void)wait_console_written(std::chrono::seconds(2));
  std::_Exit(101);
}

// Shared by two threads without a lock: the helper writes it, and the creator reads it only after
// pthread_join.
struct ContextJob {
  AppContext context;
  bool failed = false;
};

// An exception that left a thread's entry function would end the process, so it is turned into a
// flag for the joining thread.
void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = generate_context();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the application context on a short-lived thread with an 8 MiB stack, joined at once.
AppContext generate_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  // `job` lives in this stack frame, so the join below must finish before the function returns.
  int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0)
    fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  pthread_join(thread, nullptr);
  if (job.failed) fatal("error: the generated application context failed during its creation");
  return job.context;
}

#ifndef KESTREL_DEV_SERVER_URL
#define KESTREL_DEV_SERVER_URL ""
#endif

}  // namespace

int run(const RunOptions& options) {
  // The one managed state, and the objects the live threads use, are never destroyed: the process
  // ends without tearing them down under a running capture or session.
  auto* log = new LogState();

  AppContext context = generate_context_on_own_thread();
  if (options.automation) {
    if (auto renewal = apply_ast2_renewal_for_automation()) {
      write_console_line(
          ConsoleStream::output,
          fmt::format("automation: transports renewed every {} ms", renewal->count()));
    }
  }

  platform::ShellConfig config;
  config.identifier = context.identifier;
  config.package = context.package;
  config.window.label = context.window_label;
  config.window.title = context.window_title;
  config.window.width = context.window_width;
  config.window.height = context.window_height;
  config.window.entry_page = context.entry_page;
  config.assets = &platform::packaged_page();
  if (std::strlen(KESTREL_DEV_SERVER_URL) > 0) config.dev_server_url = KESTREL_DEV_SERVER_URL;
  config.automation = options.automation;
  config.deployment = deployment_for_page(deployment());

  // The shell wants its handler before the app handle exists, and the dispatcher needs that
  // handle. The handler therefore captures this variable by reference and reads it on each call;
  // it must be set before the first command arrives. This frame lasts as long as the event loop,
  // which keeps the reference valid.
  Dispatcher* dispatcher = nullptr;
  auto handler = [&dispatcher](std::string name, Json args, ChannelResolver channels,
                               ReplyFn reply) {
    return dispatcher->invoke(std::move(name), std::move(args), std::move(channels),
                              std::move(reply));
  };
  auto setup = [log](const AppHandle& app) {
    try {
      setup_app(app, *log);
    } catch (...) {
      // A failure inside the hook never reaches the operator.
    }
  };

  auto page_lost = [log] { stop_every_session(*log); };

  auto shell = platform::Shell::build(std::move(config), handler, setup, page_lost);
  if (!shell) fatal(fmt::format("error while running the application: {}", shell.error()));
  // Ownership is given up here because the dispatcher keeps a reference to the app handle and must
  // not outlive it.
  platform::Shell* shell_ptr = shell->release();
  dispatcher = new Dispatcher(command_table(), shell_ptr->app(), *log);
  return shell_ptr->run();
}

}  // namespace kestrel
