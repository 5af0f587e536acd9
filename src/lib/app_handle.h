// What the shell hands to the start-up hook and to commands: the path resolver and the package
// facts of the application context.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace kestrel {

struct PackageInfo {
  std::string name;     // the product name
  std::string version;  // major.minor.patch
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data directory, or the resolver's own text for why there is none.
  // Nothing is created on disk.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  virtual const PackageInfo& package() const = 0;
};

// The application data directory, or "APP_DATA_DIR_UNAVAILABLE: {}".
Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app);

}  // namespace kestrel
