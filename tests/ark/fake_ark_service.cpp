/*
 * Runs a Node script as a child process and talks to it in lines of JSON over two pipes. The
 * constructor writes a certificate and key to a fresh folder, spawns the child with its standard
 * input and output on the pipes, and blocks until it prints its port. Scripting replies and
 * fetching recorded requests both send one line and read one back, so answers pair with messages
 * by order alone, and what was read too far waits in a shared buffer. The destructor closes the
 * child's input, reaps the child and removes the folder. The free functions build replies to
 * script.
 */
#include "ark/fake_ark_service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "ast/trusted_authority.h"

extern char** environ;

namespace kestrel::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and a short last group is padded. The two bytes "Ma" give n
// = 0x4D6100, whose six-bit groups 19, 22 and 4 are T, W and E, so the result is "TWE=".
std::string encode_base64(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // overwrite the bits of its neighbours.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

std::string decode_base64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto index = alphabet.find(c);
    // Padding and line breaks are not in the alphabet and are skipped, so "TWE=" decodes from
    // three characters: 18 bits give two bytes, and the last two bits are dropped.
    if (index == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

FakeArkService::FakeArkService(Protocols protocols) {
  signal(SIGPIPE, SIG_IGN);  // a fake that died fails the test with an error, not a signal
  const auto& authority = trusted_authority();
  // mkdtemp writes the final name into this array, so it must be writable and not a string
  // literal.
  char pattern[] = "/tmp/kestrel-fake-ark-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no folder for the fake service");
  folder_ = pattern;
  auto pair = authority.issue_server_certificate({"localhost"}, {"127.0.0.1"});
  write_file(folder_ / "cert.pem", pair.certificate_pem);
  write_file(folder_ / "key.pem", pair.private_key_pem);

  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child must not keep the writing end of its own input, or it would not see that input end
  // when the parent closes it.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  const std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/fakes/fake-ark-service.mjs";
  const std::string cert = (folder_ / "cert.pem").string();
  const std::string key = (folder_ / "key.pem").string();
  std::vector<std::string> args = {"node", script, "--cert", cert, "--key", key};
  if (protocols == Protocols::kHttp1Only) args.push_back("--http1-only");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so the argument list must be complete before
  // this loop; a later push_back could move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. If it kept the writing end of the output pipe, read_line
  // would wait forever on a child that has died.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (spawned != 0) throw std::runtime_error("could not start node for the fake service");
  port_ = nlohmann::json::parse(read_line()).at("port").get<int>();
}

FakeArkService::~FakeArkService() {
  if (to_child_ >= 0) close(to_child_);  // the fake ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    // The child gets about two seconds to leave by itself, 100 polls of 20 ms, before it is
    // killed.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the kill below cannot hit another process that has since
        // been given the same id.
        pid_ = -1;
        break;
      }
      usleep(20'000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
  std::error_code ignored;
  // The overload with an error code reports a failed removal without throwing, which would end the
  // program in a destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::string FakeArkService::endpoint() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/api/v3/chat/completions";
}

// One read may bring half a line or several, so bytes gather in pending_ and only the first full
// line is taken out; the rest serves the next call.
std::string FakeArkService::read_line() {
  while (true) {
    auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char buffer[4096];
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the fake service ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json FakeArkService::exchange(const nlohmann::json& message) {
  // dump() escapes line breaks inside strings, so the newline added here is the only one and marks
  // the end of the message.
  std::string line = message.dump() + "\n";
  if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("could not write to the fake service");
  }
  return nlohmann::json::parse(read_line());
}

void FakeArkService::script(const nlohmann::json& replies) {
  // The answer is read although it is not used: left in the pipe, it would be taken for the answer
  // to the next exchange.
  exchange(nlohmann::json{{"replies", replies}});
}

std::vector<RecordedArkRequest> FakeArkService::requests() {
  std::vector<RecordedArkRequest> out;
  const nlohmann::json answer = exchange(nlohmann::json{{"requests", true}});
  for (const auto& r : answer.at("requests")) {
    out.push_back(RecordedArkRequest{r.at("httpVersion"), r.at("method"), r.at("path"),
                                     r.at("headers"), decode_base64(r.at("bodyBase64"))});
  }
  return out;
}

nlohmann::json chat_reply(const std::string& content, const std::string& content_type) {
  // The extra braces make "choices" an array that holds one object. The whole body is then dumped
  // to text, because a reply carries its body as a string.
  nlohmann::json body = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return {{"status", 200}, {"headers", {{"content-type", content_type}}}, {"body", body.dump()}};
}

}  // namespace kestrel::testing

namespace kestrel::testing {

nlohmann::json reply_with_bytes(int status, const std::string& content_type,
                                const std::string& bytes) {
  // The bytes travel as base64 because a JSON string must be UTF-8: exchange could not dump a
  // reply with, say, a lone 0xFF in it.
  return {{"status", status},
          {"headers", {{"content-type", content_type}}},
          {"bodyBase64", encode_base64(bytes)}};
}

}  // namespace kestrel::testing
