// The chat-completions stand-in (tests/fakes/fake-ark-service.mjs) as a child process: a
// certificate from the test authority, which the client trusts through SSL_CERT_FILE, scripted
// replies in, recorded requests out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrel::testing {

struct RecordedArkRequest {
  std::string http_version;  // "2.0" or "1.1"
  std::string method;
  std::string path;
  nlohmann::json headers;  // lower-case names
  std::string body;        // the bytes as sent
};

class FakeArkService {
 public:
  enum class Protocols { kHttp2AndHttp1, kHttp1Only };

  explicit FakeArkService(Protocols protocols = Protocols::kHttp2AndHttp1);
  ~FakeArkService();
  FakeArkService(const FakeArkService&) = delete;
  FakeArkService& operator=(const FakeArkService&) = delete;

  // "https://127.0.0.1:{port}/api/v3/chat/completions"
  std::string endpoint() const;

  // Queues replies, answered in order ({status, headers, body | bodyBase64, action}).
  void script(const nlohmann::json& replies);
  std::vector<RecordedArkRequest> requests();

 private:
  nlohmann::json exchange(const nlohmann::json& message);
  std::string read_line();

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  int port_ = 0;
};

// "{"choices":[{"message":{"content": text}}]}" as a reply with the given Content-Type.
nlohmann::json chat_reply(const std::string& content,
                          const std::string& content_type = "application/json");

// A reply whose body is exactly `bytes` (any encoding).
nlohmann::json reply_with_bytes(int status, const std::string& content_type,
                                const std::string& bytes);

}  // namespace kestrel::testing
