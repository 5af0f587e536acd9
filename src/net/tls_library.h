// OpenSSL stays set up until the process is gone.
#pragma once

namespace kestrel {

// OpenSSL's exit-time cleanup frees its global locks and tables. The runtime's workers are never
// stopped, so a connection may still be closing on one of them when the process exits; the
// cleanup is therefore switched off before OpenSSL is first used. Every user of OpenSSL calls
// this before its first use; the work itself happens once, before main.
void keep_tls_library_until_exit();

}  // namespace kestrel
