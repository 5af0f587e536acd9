// An application handle with a chosen data folder (or none).
#pragma once

#include <filesystem>
#include <optional>

#include "lib/app_handle.h"

namespace kestrel::testing {

class FakeApp : public AppHandle {
 public:
  explicit FakeApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  Result<std::filesystem::path> app_data_dir() const override {
    if (!dir_) return fail("no home directory");
    return *dir_;
  }
  const PackageInfo& package() const override { return package_; }

 private:
  std::optional<std::filesystem::path> dir_;
  PackageInfo package_{"晨帆外贸电话zivud", "1.0.0"};
};

}  // namespace kestrel::testing
