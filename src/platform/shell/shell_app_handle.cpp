/*
 * Finds the data folder from the identifier the handle was built with.
 */
#include "platform/shell/shell_app_handle.h"

#include "platform/appdata/app_data_dir.h"

namespace kestrel::platform {

Result<std::filesystem::path> ShellAppHandle::app_data_dir() const {
  return user_app_data_dir(identifier_);
}

}  // namespace kestrel::platform
