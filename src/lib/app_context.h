// The application context: identity, window and the packaged page, fixed at build time.
#pragma once

#include <string>

#include "lib/app_handle.h"

namespace kestrel {

inline constexpr const char* kProductName = "晨帆外贸电话zivud";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kAppIdentifier = "com.kestrel2.app";
inline constexpr const char* kPackageName = "kestrel2-shell";

struct AppContext {
  std::string identifier;
  PackageInfo package;
  std::string package_name;
  std::string window_label;
  std::string window_title;
  int window_width = 0;
  int window_height = 0;
  std::string entry_page;
};

AppContext generate_context();

}  // namespace kestrel
