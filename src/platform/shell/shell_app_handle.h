// The application handle the shell gives the start-up hook and the commands.
#pragma once

#include <string>

#include "lib/app_handle.h"

namespace kestrel::platform {

class ShellAppHandle final : public AppHandle {
 public:
  ShellAppHandle(std::string identifier, PackageInfo package)
      : identifier_(std::move(identifier)), package_(std::move(package)) {}

  // $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
  Result<std::filesystem::path> app_data_dir() const override;
  const PackageInfo& package() const override { return package_; }

 private:
  std::string identifier_;
  PackageInfo package_;
};

}  // namespace kestrel::platform
