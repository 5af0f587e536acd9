// One TLS listener on loopback for several fake services: it finishes the TLS handshake, reads the
// HTTP upgrade request and hands the connection to the service registered for the request's
// target path. Any other path is answered with 404 and noted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

struct UpgradedStream;
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradedStream>)>;

class SpeechHost {
 public:
  explicit SpeechHost(const TestCertificateAuthority& authority);
  ~SpeechHost();
  SpeechHost(const SpeechHost&) = delete;
  SpeechHost& operator=(const SpeechHost&) = delete;

  // Before start(): upgrades to `path` go to `handler`, called on the host's thread.
  void route(std::string path, UpgradeHandler handler);
  // Accepts connections from now on.
  void start();

  std::uint16_t port() const { return port_; }
  // Requests refused for their path, one text each.
  std::vector<std::string> violations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrel::testing
