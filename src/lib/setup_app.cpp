#include "lib/setup_app.h"

#include <fmt/format.h>

#include "logging/session_log.h"

namespace kestrel {

void setup_app(const AppHandle& app, LogState& log) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return;
  auto path = init_session_log(log, *dir / "logs");
  if (!path) return;
  std::string file_name = path->filename().string();

  // The banner reads the clock anew, so it may show a second later than the file name.
  std::string started_at = session_file_timestamp();
  const PackageInfo& package = app.package();
  if (auto current = current_session_log_path(log); current) {
    (void)append_log_line(
        *current, fmt::format("startedAt={} app={} version={} logFile={}", started_at, package.name,
                              package.version, path->string()));
  }
  (void)append_log_entry(log, "app", "INFO",
                         fmt::format("Application started. sessionLog={}", file_name));
}

}  // namespace kestrel
