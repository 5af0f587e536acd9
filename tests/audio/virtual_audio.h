// Shared set-up for tests on the in-memory audio backend: installs a fresh backend per test and
// restores the default afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/console.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace kestrel {
namespace audio = platform::audio;
}

namespace kestrel::testing {

class VirtualAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<audio::VirtualAudioBackend>();
    audio::install_backend(backend);
  }
  void TearDown() override { audio::install_backend(nullptr); }

  void add_output(const std::string& id, const std::string& name,
                  audio::MixFormat format = audio::float_mix_format(48000, 2)) {
    audio::VirtualEndpointSpec spec;
    spec.id = id;
    spec.friendly_name = name;
    spec.flow = audio::DataFlow::render;
    spec.mix_format = format;
    backend->add_endpoint(std::move(spec));
  }

  void add_input(const std::string& id, const std::string& name,
                 audio::MixFormat format = audio::float_mix_format(48000, 2),
                 std::vector<std::uint8_t> script = {}) {
    audio::VirtualEndpointSpec spec;
    spec.id = id;
    spec.friendly_name = name;
    spec.flow = audio::DataFlow::capture;
    spec.mix_format = format;
    spec.capture_script = std::move(script);
    backend->add_endpoint(std::move(spec));
  }

  std::shared_ptr<audio::VirtualAudioBackend> backend;
};

// Sends standard error (or standard output) to a file for the life of the object; threads that write after the call
// under test returns can be waited for.
class StderrCapture {
 public:
  // Standard output instead with `fd` 1.
  explicit StderrCapture(int fd = 2) : fd_(fd) {
    // Lines queued before the capture belong to the console it replaces.
    (void)wait_console_written(std::chrono::seconds(5));
    std::fflush(fd_ == 1 ? stdout : stderr);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Lines reach the console through its writer thread: what was queued before the call is in.
  std::string text() const {
    (void)wait_console_written(std::chrono::seconds(5));
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }
  // Waits (bounded) until the text holds `needle`; the text either way.
  std::string wait_for(const std::string& needle) const {
    for (int i = 0; i < 1000; ++i) {
      std::string now = text();
      if (now.find(needle) != std::string::npos) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text();
  }
  void restore() {
    if (saved_ < 0) return;
    (void)wait_console_written(std::chrono::seconds(5));
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

inline audio::Fault fault(std::uint32_t code, std::string description) {
  return audio::Fault{audio::PlatformError{code, std::move(description)}, false};
}

inline std::vector<std::uint8_t> f32_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

inline std::vector<std::uint8_t> s16_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    auto bits = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

inline std::vector<std::int16_t> s16_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return out;
}

inline std::vector<float> f32_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace kestrel::testing
