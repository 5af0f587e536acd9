// The test run's certificate authority, trusted through SSL_CERT_FILE as any OpenSSL program
// would trust a private bundle. Set up before the first test, so before the client's TLS context
// is built.
#pragma once

#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

const TestCertificateAuthority& trusted_authority();

}  // namespace kestrel::testing
