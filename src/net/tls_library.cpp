#include "net/tls_library.h"

#include <openssl/ssl.h>

namespace kestrel {

void keep_tls_library_until_exit() {
  static const bool switched_off = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)switched_off;
}

namespace {

// Also done while the program starts, ahead of any code that could set OpenSSL up with its
// defaults: whichever call comes first decides whether the cleanup is registered.
[[maybe_unused]] const bool done_at_start = (keep_tls_library_until_exit(), true);

}  // namespace
}  // namespace kestrel
