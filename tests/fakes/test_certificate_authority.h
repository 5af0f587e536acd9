// A certificate authority made at test time, and server certificates it signs, so that the client
// verifies a real chain against a trust anchor that exists only for the test run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::testing {

struct PemKeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  // A fresh P-256 authority named `name`, valid from an hour ago for a day.
  explicit TestCertificateAuthority(const std::string& name = "kestrel test authority");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate for these DNS names and IP addresses, signed by this authority.
  PemKeyPair issue_server_certificate(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) const;

  // Writes the authority's certificate as a PEM bundle of one.
  void write_certificate_file(const std::filesystem::path& path) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string certificate_pem_;
};

}  // namespace kestrel::testing
