/*
 * Fills one AppContext by value from the header's constants and fixed window values; the product
 * name also serves as window title.
 */
#include "lib/app_context.h"

namespace kestrel {

AppContext generate_context() {
  AppContext context;
  context.identifier = kAppIdentifier;
  context.package = PackageInfo{kProductName, kAppVersion};
  context.package_name = kPackageName;
  context.window_label = "main";
  context.window_title = kProductName;
  context.window_width = 1320;
  context.window_height = 920;
  context.entry_page = "index.html";
  return context;
}

}  // namespace kestrel
