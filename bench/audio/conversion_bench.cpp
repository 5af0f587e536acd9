// Throughput of the two audio conversions, in seconds of audio per second of CPU time, next to
// sox doing the same conversion on the same input in the same run.
//
//   audio_conversion_bench [seconds of audio, default 300]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/capture/capture_conversion.h"
#include "audio/playback/render_format.h"

extern char** environ;

namespace {

using kestrel::RenderFormat;
using kestrel::SourceFormat;

// Reads the calling thread's CPU clock, so time spent asleep or preempted is not counted. The
// value has meaning only as the difference between two readings taken on the same thread.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU seconds (user + system) that one child command took, or a negative number when it failed.
double child_cpu_seconds(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value so that they are writable
  // and outlive the spawn. The null entry ends the list, as exec-style calls require.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The program is looked up on PATH and errors come back as the return value, not through errno.
  // A command that cannot be started gives -1 here, or a nonzero exit status below if the failure
  // only shows in the child.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would add up the earlier runs as
  // well, so the second sox figure would contain the first.
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 +
         double(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
}

template <class T>
void write_file(const std::filesystem::path& path, const std::vector<T>& samples) {
  // Bare samples in the machine's byte order with no header, which is why the sox commands must
  // spell out encoding, width, rate and channels.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            std::streamsize(samples.size() * sizeof(T)));
}

struct Figure {
  double ours = 0;        // audio seconds per CPU second
  // Negative stands for no result, and print tests for a value above zero before it divides by it.
  double sox = -1;        // sox with its default (high quality) rate conversion
  double sox_quick = -1;  // sox with its quick rate conversion
};

void print(const char* name, const Figure& f) {
  std::printf("%-48s ours %9.0fx", name, f.ours);
  // The ratio compares speeds: 3000x for ours against 1000x for sox prints 3.0 times faster.
  if (f.sox > 0) {
    std::printf("  sox %7.0fx (ours %.1f times faster)", f.sox, f.ours / f.sox);
  } else {
    std::printf("  sox unavailable");
  }
  if (f.sox_quick > 0) {
    std::printf("  sox rate -q %7.0fx (ours %.1f times faster)", f.sox_quick, f.ours / f.sox_quick);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  const auto dir = std::filesystem::temp_directory_path() / "kestrel-audio-bench";
  std::filesystem::create_directories(dir);

  // Capture: 48 kHz stereo float in device packets of 10 ms, as a capture thread meets them.
  const std::size_t capture_frames = std::size_t(seconds * 48000);
  // Two floats a frame: the default 300 s makes 14,400,000 frames, or 115,200,000 bytes, all built
  // before the clock starts.
  std::vector<float> device(capture_frames * 2);
  for (std::size_t i = 0; i < capture_frames; ++i) {
    // Two tones, at about 438 Hz and 6.9 kHz, whose amplitudes add up to at most 0.5, so the input
    // stays within full scale.
    float v = 0.4f * std::sin(float(i) * 0.0573f) + 0.1f * std::sin(float(i) * 0.9f);
    device[2 * i] = v;
    device[2 * i + 1] = -v;
  }
  const auto* device_bytes = reinterpret_cast<const std::uint8_t*>(device.data());
  // 480 frames of two 4-byte floats are 3840 bytes, which is 10 ms at 48 kHz.
  const std::size_t packet_bytes = 480 * 8;
  const SourceFormat source{48000, 2, 32, true};
  std::size_t produced = 0;
  double start = thread_cpu_seconds();
  // One converter serves the whole run because it carries its read position from packet to packet.
  // Its construction falls inside the measured time.
  kestrel::CaptureConverter converter(source);
  // Only whole packets are converted; 300 s gives 30,000 of them, and a tail shorter than 10 ms
  // would be left out.
  for (std::size_t offset = 0; offset + packet_bytes <= device.size() * 4; offset += packet_bytes) {
    auto out = converter.convert({device_bytes + offset, packet_bytes});
    produced += out->size();
  }
  Figure capture;
  capture.ours = seconds / (thread_cpu_seconds() - start);
  // 16,000 samples of 2 bytes make 32,000 bytes a second, so 9,600,000 for 300 s. With 48 kHz
  // input, outputs fall exactly on input frames 0, 3, 6 and so on, so none is left waiting for a
  // later frame.
  if (produced != std::size_t(seconds * 32000)) std::fprintf(stderr, "unexpected output size\n");

  write_file(dir / "capture-in.f32", device);
  // Output goes to /dev/null, so sox pays for no disk writes, but its figure does cover the whole
  // process, including start-up and reading the input file.
  auto sox_capture = [&](bool quick) {
    std::vector<std::string> args = {"sox",
                                     "-t",
                                     "raw",
                                     "-e",
                                     "floating-point",
                                     "-b",
                                     "32",
                                     "-r",
                                     "48000",
                                     "-c",
                                     "2",
                                     (dir / "capture-in.f32").string(),
                                     "-t",
                                     "raw",
                                     "-e",
                                     "signed",
                                     "-b",
                                     "16",
                                     "-c",
                                     "1",
                                     "/dev/null",
                                     "rate"};
    // The flag belongs to the rate effect, so it has to stand between the effect's name and the
    // target rate.
    if (quick) args.push_back("-q");
    args.push_back("16000");
    double cpu = child_cpu_seconds(args);
    // A failed run, or one too short to register any CPU time, becomes -1 and is printed as
    // unavailable or left out.
    return cpu > 0 ? seconds / cpu : -1;
  };
  capture.sox = sox_capture(false);
  capture.sox_quick = sox_capture(true);

  // Render: 24 kHz mono s16 in chunks of 100 ms, onto a 48 kHz stereo float device.
  const std::size_t render_samples = std::size_t(seconds * 24000);
  std::vector<std::int16_t> stream(render_samples);
  for (std::size_t i = 0; i < render_samples; ++i) {
    // A tone of about 439 Hz with a peak of 9000, well inside the s16 range.
    stream[i] = std::int16_t(9000 * std::sin(double(i) * 0.115));
  }
  const auto* stream_bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  // 2400 samples of 2 bytes are 4800 bytes, or 100 ms at 24 kHz.
  const std::size_t chunk_bytes = 2400 * 2;
  const RenderFormat render{48000, 2, 32, 8, 0xFFFE, true, true, true};
  produced = 0;
  start = thread_cpu_seconds();
  // The render conversion is a free function given one chunk at a time, so no converter object is
  // carried across this loop.
  for (std::size_t offset = 0; offset + chunk_bytes <= stream.size() * 2; offset += chunk_bytes) {
    auto out = kestrel::convert_s16_for_render({stream_bytes + offset, chunk_bytes}, render);
    produced += out->size();
  }
  Figure playback;
  playback.ours = seconds / (thread_cpu_seconds() - start);
  // 48,000 output frames of 8 bytes make 384,000 bytes a second, so 115,200,000 for 300 s.
  if (produced != std::size_t(seconds * 48000 * 8))
    std::fprintf(stderr, "unexpected output size\n");

  write_file(dir / "render-in.s16", stream);
  auto sox_render = [&](bool quick) {
    std::vector<std::string> args = {"sox",       "-t",  "raw", "-e",
                                     "signed",    "-b",  "16",  "-r",
                                     "24000",     "-c",  "1",   (dir / "render-in.s16").string(),
                                     "-t",        "raw", "-e",  "floating-point",
                                     "-b",        "32",  "-c",  "2",
                                     "/dev/null", "rate"};
    if (quick) args.push_back("-q");
    args.push_back("48000");
    double cpu = child_cpu_seconds(args);
    return cpu > 0 ? seconds / cpu : -1;
  };
  playback.sox = sox_render(false);
  playback.sox_quick = sox_render(true);

  // The directory can go only now, since the sox runs above read their input from it.
  std::filesystem::remove_all(dir);
  std::printf("audio seconds per CPU second, %.0f s of audio each:\n", seconds);
  print("capture 48 kHz float stereo -> 16 kHz mono s16", capture);
  print("render 24 kHz mono s16 -> 48 kHz float stereo", playback);
  return 0;
}
