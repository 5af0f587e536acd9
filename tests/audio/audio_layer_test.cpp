/*
 * Checks three small parts of the audio layer that other code and logs rely on: how an error
 * becomes text, which code each PulseAudio error is given, and how thread names are stored. The
 * error tests meet in windows_error_text, which formats what pulse_error returns.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/def.h>

#include <thread>

#include "platform/audio/platform_error.h"
#include "platform/audio/pulse/pulse_backend.h"
#include "platform/audio/thread_name.h"

namespace kestrel {
namespace {

namespace audio = platform::audio;

// Trailing blanks and line breaks are trimmed from the description, and one that is empty or only
// blanks leaves the bare code. Codes are padded to eight upper-case digits, so 0xABCDEF becomes
// 0x00ABCDEF.
TEST(WindowsErrorText, DescriptionThenCodeOrTheCodeAlone) {
  EXPECT_EQ(audio::windows_error_text({0x88890004, "audio device removed \r\n"}),
            "audio device removed (0x88890004)");
  EXPECT_EQ(audio::windows_error_text({0x80070490, ""}), "0x80070490");
  EXPECT_EQ(audio::windows_error_text({0, " "}), "0x00000000");
  EXPECT_EQ(audio::hex_code(0xABCDEF), "0x00ABCDEF");
}

TEST(PulseErrors, MapToTheirCodesWithoutWordsThePageReadsAsAKeyProblem) {
  const std::pair<int, std::uint32_t> mapped[] = {
      {PA_ERR_NOENTITY, 0x80070490},
      {PA_ERR_CONNECTIONREFUSED, 0x88890010},
      {PA_ERR_CONNECTIONTERMINATED, 0x88890010},
      {PA_ERR_INVALIDSERVER, 0x88890010},
      {PA_ERR_KILLED, 0x88890004},
      {PA_ERR_NOTSUPPORTED, 0x88890008},
      {PA_ERR_ACCESS, 0x80070005},
      {PA_ERR_AUTHKEY, 0x80070005},
      {PA_ERR_TIMEOUT, 0x800705B4},
      {PA_ERR_BUSY, 0x8889000A},
      {PA_ERR_IO, 0x80004005},
      {PA_ERR_PROTOCOL, 0x80004005},
  };
  for (auto [pa_error, code] : mapped)
    EXPECT_EQ(audio::pulse_error(pa_error).code, code) << pa_error;
  // Runs 500 past PA_ERR_MAX so that unknown errors are covered as well. The formatted text is
  // searched, so neither the description nor the digits of the code may contain one of these
  // words.
  for (int pa_error = 0; pa_error <= PA_ERR_MAX + 500; ++pa_error) {
    std::string text = audio::windows_error_text(audio::pulse_error(pa_error));
    for (const char* word : {"auth", "Auth", "AUTH", "401", "403"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << text;
    }
  }
}

// Linux allows a thread name 15 bytes and a terminator. The case with 14 letters and a two-byte
// character would need 16 bytes, so the whole character is dropped and 14 remain.
TEST(ThreadName, SystemKeepsFifteenBytesLogsKeepTheFullName) {
  EXPECT_EQ(platform::system_thread_name("uplink-microphone-capture"), "uplink-micropho");
  EXPECT_EQ(platform::system_thread_name("short"), "short");
  // Never half a character: "é" would straddle byte 15.
  EXPECT_EQ(platform::system_thread_name("aaaaaaaaaaaaaa\u00e9z"), "aaaaaaaaaaaaaa");

  std::string full, system;
  // The name is set on a separate thread so that the last check can show the test's own thread
  // still has none. The strings are read only after join.
  std::thread named([&] {
    platform::set_current_thread_name("downlink-loopback-capture");
    full = platform::current_thread_name();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    system = buffer;
  });
  named.join();
  EXPECT_EQ(full, "downlink-loopback-capture");
  EXPECT_EQ(system, "downlink-loopba");
  EXPECT_EQ(platform::current_thread_name(), "") << "names belong to their thread";
}

}  // namespace
}  // namespace kestrel
