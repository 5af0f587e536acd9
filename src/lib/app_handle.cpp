#include "lib/app_handle.h"

namespace kestrel {

Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("APP_DATA_DIR_UNAVAILABLE: " + dir.error());
  return dir;
}

}  // namespace kestrel
