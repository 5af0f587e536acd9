/*
 * Passes the resolver's directory through unchanged, or puts a fixed code before its error text.
 */
#include "lib/app_handle.h"

#include <fmt/format.h>

namespace kestrel {

Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail(fmt::format("APP_DATA_DIR_UNAVAILABLE: {}", dir.error()));
  return dir;
}

}  // namespace kestrel
