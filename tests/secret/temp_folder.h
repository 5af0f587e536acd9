// A fresh folder per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kestrel::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrel-secret-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // An application data folder that does not exist yet, as on a first start.
  std::filesystem::path app_data() const { return path_ / "com.kestrel2.app"; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrel::testing
