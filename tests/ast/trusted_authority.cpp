/*
 * Creates one certificate authority for the whole test process, writes its certificate to a
 * temporary folder and points OpenSSL's environment variables there. A global test environment
 * forces this before the first test, and an exit handler deletes the folder.
 */
#include "ast/trusted_authority.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrel::testing {
namespace {

struct TrustedAuthorityEnvironment : ::testing::Environment {
  void SetUp() override { (void)trusted_authority(); }
};

// Initialising this constant registers the environment before main runs the tests; GoogleTest then
// owns the object and deletes it.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new TrustedAuthorityEnvironment);
  return true;
}();

std::filesystem::path& bundle_folder() {
  static std::filesystem::path folder;
  return folder;
}

// Runs at exit, where an exception would end the process, so the error code overload is used and a
// failed removal is ignored.
void remove_bundle_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(bundle_folder(), ignored);
}

}  // namespace

const TestCertificateAuthority& trusted_authority() {
  // Deliberately never deleted, so references stay valid through static destruction.
  static const TestCertificateAuthority* authority = [] {
    auto* ca = new TestCertificateAuthority("kestrel trusted test authority");
    // mkdtemp rewrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/kestrel-ast-ca-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("no temporary folder for the test authority");
    bundle_folder() = dir;
    // Registered after bundle_folder() has built its static path: exit work runs in reverse order,
    // so the handler still finds the path alive.
    std::atexit(remove_bundle_folder);
    const std::filesystem::path bundle = std::filesystem::path(dir) / "ca.pem";
    ca->write_certificate_file(bundle);
    // Only this authority: the system's bundle plays no part in the tests.
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", dir, 1);
    return ca;
  }();
  return *authority;
}

}  // namespace kestrel::testing
