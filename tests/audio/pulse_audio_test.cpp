// Real audio through the PulseAudio rig (tests/rig/pulse-rig.sh): every check is a measurement of
// what reached, or came from, the rig's null sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/devices/endpoint_catalogue.h"
#include "audio/devices/source_rules.h"
#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"
#include "audio/playback/playback_stream.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/play_output_test_tone.h"
#include "logging/console.h"

// Child hands this environment to posix_spawnp unchanged, so a spawned recorder or server inherits
// PULSE_SERVER as it stands in the test process at that moment.
extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A child process whose standard output goes to a file.
class Child {
 public:
  // Takes the arguments by value because posix_spawnp wants mutable, null-terminated strings: the
  // local copy supplies them and lives until the call returns. The first argument is both the
  // program looked up on PATH and its argv[0], so the list must not be empty.
  Child(std::vector<std::string> args, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    // The open is carried out in the child on descriptor 1, so the test's own standard output
    // stays as it is. An existing file is truncated, and standard error is still shared with the
    // test.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawnp reports failure through its return value and may leave the pid unspecified, so
    // it is set back to -1, the value that started(), wait() and stop() treat as no child.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Returns the raw status from waitpid, not an exit code, or -1 when there is no child. Clearing
  // pid_ after the child is reaped makes a later stop() or the destructor do nothing; otherwise
  // they could signal an unrelated process that was given the same pid.
  int wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Blocks until the child has exited, so its output file no longer grows once this returns.
  // Calling it again is harmless, which lets a test stop a recorder early and leave the destructor
  // to run as usual.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// Gives the raw status of std::system; the tests compare it with 0, which means that the shell ran
// and the command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// Returns an empty string both when the pipe cannot be opened and when the command prints nothing;
// the exit status is dropped. Trailing newlines and spaces go because the caller pastes the result
// into another command line.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A missing file reads as no samples, so callers check the size or the active span before
// measuring. An odd last byte, possible when a recorder is stopped in mid-sample, is dropped by
// the division. The copy keeps the host's byte order, so the s16le data needs a little-endian
// host.
std::vector<std::int16_t> read_s16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::vector<std::int16_t> to_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// First and last sample of the stretch where 10 ms windows rise above `rms` (a sample index range,
// end exclusive); {0, 0} when nothing does.
std::pair<std::size_t, std::size_t> active_span(const std::vector<std::int16_t>& x, int rate,
                                                double rms) {
  // Ten milliseconds of samples: 480 at 48 kHz, 160 at 16 kHz. The rate must be at least 100, or
  // the window would be empty and the loop below would not advance. Both ends of the result fall
  // on window boundaries, so a measured duration is a multiple of 10 ms, and the tolerances in the
  // tests have to allow for that.
  const std::size_t window = static_cast<std::size_t>(rate / 100);
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t start = 0; start + window <= x.size(); start += window) {
    double sum = 0;
    for (std::size_t i = start; i < start + window; ++i) sum += double(x[i]) * x[i];
    if (std::sqrt(sum / window) > rms) {
      // The first loud window fixes the start and each later one moves the end, so quiet gaps
      // inside the signal, such as pauses between words, count as part of the span. A partial
      // window at the end of the data is not examined.
      first = std::min(first, start);
      last = start + window;
    }
  }
  if (first == SIZE_MAX) return {0, 0};
  return {first, last};
}

// Frequency from rising zero crossings over a range.
double frequency(const std::vector<std::int16_t>& x, std::size_t begin, std::size_t end, int rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing does not bound a period, and first would equal last, making the division below
  // one by zero.
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods. With 21 crossings, the first at sample 100 and the last at
  // 1060, at 48 kHz: 20 * 48000 / 960 = 1000 Hz. Crossings are located to whole samples, so a
  // longer range gives a finer result.
  return double(crossings - 1) * rate / double(last - first);
}

int peak(const std::vector<std::int16_t>& x, std::size_t begin, std::size_t end) {
  int p = 0;
  // The absolute value is taken as int, so a sample of -32768 gives 32768 instead of overflowing.
  // An empty range gives 0.
  for (std::size_t i = begin; i < end; ++i) p = std::max(p, std::abs(int(x[i])));
  return p;
}

// The least application the tone command's context can be built from: it has a package name and
// version, but asking for its data directory fails. package() returns a reference to the member,
// so the object has to outlive the context that refers to it.
struct NoAppForTone : AppHandle {
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  const PackageInfo& package() const override { return info; }
  PackageInfo info{"app", "1.0.0"};
};

class PulseRigTest : public ::testing::Test {
 protected:
  // A skip leaves the test body unrun and dir empty, so a machine without the rig reports skipped
  // tests, not failures. Past this check PULSE_SERVER is known to be set, which the tests that
  // copy its value into a string rely on.
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server)
      GTEST_SKIP() << "PULSE_SERVER is not set: start tests/rig/pulse-rig.sh";
    dir =
        std::filesystem::temp_directory_path() / ("kestrel-pulse-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  // GoogleTest calls this after a skipped SetUp too, hence the check for an empty dir. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // Records a source as 48 kHz mono s16 into a file until stopped.
  std::unique_ptr<Child> record(const std::string& source, const std::string& name) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"parec", "-d", source, "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--latency-msec=10"},
        dir / name);
    std::this_thread::sleep_for(300ms);  // the recorder is connected and running
    return child;
  }
  std::filesystem::path dir;
};

// Collects chunks that arrive on the capture's thread for the test's thread to read; the mutex
// guards the list. The sink captures this object's address, so the object must outlive the
// capture, and the tests declare it before the capture handle.
struct Chunks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CaptureChunk> list;
  CaptureSink sink() {
    return [this](const CaptureChunk& chunk, std::string_view) {
      std::lock_guard lock(mutex);
      list.push_back(chunk);
      changed.notify_all();
    };
  }
  // Copies under the lock, so the caller can walk the result without holding up the capture
  // thread.
  std::vector<CaptureChunk> take() {
    std::lock_guard lock(mutex);
    return list;
  }
};

TEST_F(PulseRigTest, CatalogueShowsTheRigsDevicesWithTheirVerdicts) {
  auto list = list_audio_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  auto find = [&](const std::string& id) { return find_device_by_id(*list, id); };
  for (const char* monitor : {"cable_input.monitor", "test_speakers.monitor"}) {
    EXPECT_FALSE(find(monitor)) << "monitors are the sinks' loopback, not devices";
  }
  auto cable = find("cable_input");
  ASSERT_TRUE(cable);
  EXPECT_EQ(*cable, (AudioDeviceInfo{"cable_input", "CABLE Input (VB-Audio Virtual Cable)",
                                     "output", "output", "available"}));
  EXPECT_TRUE(validate_downlink_source_device(*cable).ok());
  // This one is also a virtual cable, yet it must be refused as a downlink source, just like the
  // plain speakers below. It guards against a rule that would accept whatever has cable in its
  // name.
  auto hifi = find("hifi_cable_input");
  ASSERT_TRUE(hifi);
  EXPECT_FALSE(validate_downlink_source_device(*hifi).ok());
  auto speakers = find("test_speakers");
  ASSERT_TRUE(speakers);
  EXPECT_FALSE(validate_downlink_source_device(*speakers).ok());
  auto microphone = find("test_microphone");
  ASSERT_TRUE(microphone);
  EXPECT_EQ(microphone->direction, "input");
  EXPECT_TRUE(validate_uplink_source_device(*microphone).ok());
  auto cable_output = find("cable_output");
  ASSERT_TRUE(cable_output);
  EXPECT_EQ(cable_output->label, "CABLE Output (VB-Audio Virtual Cable)");
  // Inputs come before outputs.
  std::size_t last_input = 0, first_output = list->size();
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].direction == "input") last_input = i;
    if ((*list)[i].direction == "output") first_output = std::min(first_output, i);
  }
  // Comparing the last input with the first output proves the order for the whole list: input,
  // input, output gives 1 < 2, while input, output, input gives 2 < 1 and fails.
  EXPECT_LT(last_input, first_output);
}

TEST_F(PulseRigTest, TestToneArrivesWholeAt440Hz) {
  auto recorder = record("test_speakers.monitor", "tone.raw");
  NoAppForTone app;
  LogState log;
  CommandContext context{app, log};
  auto started = std::chrono::steady_clock::now();
  auto answered = play_output_test_tone(
      context, CommandArgs("play_output_test_tone",
                           Json{{"playbackDeviceId", "test_speakers"}, {"route", "downlink"}}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answered.ok()) << answered.error();
  // Leaves the recorder time to take in the tail of the tone before it is stopped; cutting it off
  // here would look like a tone that ended early.
  std::this_thread::sleep_for(300ms);
  recorder->stop();

  auto samples = read_s16(dir / "tone.raw");
  // More than one second of samples. The 300 ms lead-in, the 550 ms tone and the 300 ms wait above
  // add up to about 1150 ms, or some 55200 samples.
  ASSERT_GT(samples.size(), 48000u) << "the recorder did not run";
  // A sine with a peak of 8191 has an RMS of about 5792, so a threshold of 1000 separates the tone
  // clearly from silence.
  auto [begin, end] = active_span(samples, 48000, 1000);
  ASSERT_GT(end, begin) << "nothing arrived";
  double heard_ms = double(end - begin) / 48.0;
  EXPECT_NEAR(heard_ms, 550.0, 15.0) << "the tone must be heard to its end";
  EXPECT_NEAR(frequency(samples, begin, end, 48000), 440.0, 2.0);
  EXPECT_NEAR(peak(samples, begin, end), 8191, 8191 * 0.03);
  EXPECT_GE(took, 550ms) << "the command returns after the tone has played";
}

TEST_F(PulseRigTest, LoopbackCaptureDeliversChunksAtTheirCadenceWithThePlayedSignal) {
  ASSERT_EQ(run("sox -q -n -r 48000 -c 2 -b 16 " + (dir / "sine.wav").string() +
                " synth 1.0 sine 1000 vol 0.5"),
            0);
  Chunks chunks;
  auto config = default_loopback_capture_config("cable_input");
  config.chunk_ms = 100;
  auto handle = start_loopback_capture(config, chunks.sink());
  ASSERT_TRUE(handle.ok()) << handle.error();
  // Capture runs before the sine starts and for a second after it ends, so the signal lies wholly
  // inside the recording. Together with the sine that is about 2.5 s, or 25 chunks of 100 ms, of
  // which at least 20 are demanded below.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(run("paplay -d cable_input " + (dir / "sine.wav").string()), 0);
  std::this_thread::sleep_for(1000ms);
  stop_capture(std::move(*handle));

  auto list = chunks.take();
  ASSERT_GE(list.size(), 20u);
  std::vector<std::int16_t> all;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].route, "downlink");
    // 16 kHz mono s16 is 16 samples, or 32 bytes, per millisecond, so a chunk of 100 ms holds 3200
    // bytes.
    ASSERT_EQ(list[i].pcm.size(), 100u * 32);
    auto samples = to_samples(list[i].pcm);
    all.insert(all.end(), samples.begin(), samples.end());
  }
  // An idle monitor keeps delivering silence, so chunks come throughout.
  double span = double(list.back().captured_at_ms - list.front().captured_at_ms);
  // The mean gap, with one gap fewer than there are chunks. Averaging hides the jitter of single
  // chunks but still shows a rate that is off.
  EXPECT_NEAR(span / double(list.size() - 1), 100.0, 5.0);
  // Single gaps jitter with scheduling and the server's bursts; none may amount to a stall.
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_LT(list[i].captured_at_ms - list[i - 1].captured_at_ms, 500u) << "chunk " << i;
  }
  auto [begin, end] = active_span(all, 16000, 3000);
  ASSERT_GT(end, begin) << "the played sine never came back";
  EXPECT_NEAR(double(end - begin) / 16.0, 1000.0, 30.0);
  EXPECT_NEAR(frequency(all, begin, end, 16000), 1000.0, 5.0);
  // Half of full scale, from the volume of 0.5 given to sox, so a gain change anywhere on the way
  // from playback to capture shows up here.
  EXPECT_NEAR(peak(all, begin, end), 16383, 16383 * 0.05);
}

TEST_F(PulseRigTest, SpeechIntoTheMicrophoneComesBackWithItsDuration) {
  auto wav = dir / "speech.wav";
  ASSERT_EQ(
      run("espeak-ng -w " + wav.string() + " 'The customer asked for the price of forty units.'"),
      0);
  ASSERT_EQ(run("sox -q " + wav.string() + " -r 16000 -c 1 -b 16 -e signed -t raw " +
                (dir / "speech.raw").string()),
            0);
  // The same speech converted to the capture's 16 kHz serves as the yardstick. Both recordings go
  // through active_span with the same threshold, so silence around the words drops out and the
  // expected length need not be written down.
  auto reference = read_s16(dir / "speech.raw");
  auto [ref_begin, ref_end] = active_span(reference, 16000, 300);
  ASSERT_GT(ref_end, ref_begin);

  Chunks chunks;
  auto handle =
      start_microphone_capture(default_microphone_capture_config("test_microphone"), chunks.sink());
  ASSERT_TRUE(handle.ok()) << handle.error();
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(run("paplay -d microphone_feed " + wav.string()), 0);
  std::this_thread::sleep_for(600ms);
  stop_capture(std::move(*handle));

  std::vector<std::int16_t> captured;
  for (const auto& chunk : chunks.take()) {
    EXPECT_EQ(chunk.route, "uplink");
    auto samples = to_samples(chunk.pcm);
    captured.insert(captured.end(), samples.begin(), samples.end());
  }
  auto [begin, end] = active_span(captured, 16000, 300);
  ASSERT_GT(end, begin) << "no speech came back";
  // Dividing by 16 turns samples into milliseconds. The 40 ms allowed is four windows of
  // active_span, as both spans are rounded to windows and a soft onset or ending can fall on
  // either side of the threshold.
  EXPECT_NEAR(double(end - begin) / 16.0, double(ref_end - ref_begin) / 16.0, 40.0);
}

TEST_F(PulseRigTest, RemovingADeviceMidStreamIsADeviceRemovedError) {
  // pactl prints the index of the loaded module, and the unload further down needs it. A separate
  // sink is created so that removing it leaves the rig's own devices alone.
  std::string module = run_output(
      "pactl load-module module-null-sink sink_name=removable_out rate=48000 channels=2 "
      "sink_properties=device.description=RemovableOut");
  ASSERT_FALSE(module.empty());

  ::testing::internal::CaptureStderr();
  Chunks chunks;
  auto capture =
      start_loopback_capture(default_loopback_capture_config("removable_out"), chunks.sink());
  ASSERT_TRUE(capture.ok()) << capture.error();
  {
    // The capture thread opens the device again after the start's probe; let it be reading.
    std::unique_lock lock(chunks.mutex);
    // The predicate is checked under the lock before waiting, so a chunk that came earlier is not
    // missed. Without this wait the sink could vanish before the capture thread is reading, and
    // the error would come from another step than the one expected below.
    ASSERT_TRUE(chunks.changed.wait_for(lock, 5s, [&] { return !chunks.list.empty(); }));
  }
  PlaybackHandle handle;
  auto request = downlink_playback_request("removable_out");
  // 24 samples per millisecond for 200 ms at 2 bytes each: 9600 bytes of silence. The first append
  // has to succeed so that the second one meets the removal on a stream already open.
  std::vector<std::uint8_t> chunk(24 * 200 * 2, 0);
  ASSERT_TRUE(append_playback_pcm(handle, request, chunk).ok());

  // Unloading the module takes away the sink and its monitor together, so playback and loopback
  // capture both lose their device. Playback reports it as the result of the next append; the
  // capture has no caller to return to, so its error is looked for in the console text.
  ASSERT_EQ(run("pactl unload-module " + module), 0);
  std::this_thread::sleep_for(300ms);
  auto failed = append_playback_pcm(handle, request, chunk);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "DOWNLINK_PLAYBACK_PADDING_FAILED|audio device removed (0x88890004)");
  abandon_playback(handle);
  stop_capture(std::move(*capture));
  (void)wait_console_written(std::chrono::seconds(5));
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      console.find("[doubao-asr] downlink loopback capture stopped: "
                   "DOWNLINK_LOOPBACK_PACKET_SIZE_FAILED|audio device removed (0x88890004)\n"),
      std::string::npos)
      << console;
}

TEST_F(PulseRigTest, UnknownIdsGiveTheirNotFoundTexts) {
  PlaybackHandle handle;
  ::testing::internal::CaptureStderr();
  auto played = append_playback_pcm(handle, downlink_playback_request("no_such_sink"),
                                    std::vector<std::uint8_t>(480));
  (void)wait_console_written(std::chrono::seconds(5));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(),
            "DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|audio device not found (0x80070490)");

  auto microphone =
      preflight_microphone_capture(default_microphone_capture_config("no_such_source"));
  ASSERT_FALSE(microphone.ok());
  EXPECT_EQ(microphone.error(),
            "UPLINK_MICROPHONE_DEVICE_NOT_FOUND|audio device not found (0x80070490)");

  auto loopback = probe_loopback_capture(default_loopback_capture_config("no_such_sink"));
  ASSERT_FALSE(loopback.ok());
  EXPECT_EQ(loopback.error(),
            "DOWNLINK_LOOPBACK_DEVICE_NOT_FOUND|audio device not found (0x80070490)");

  auto lookup = find_audio_device("no_such_sink");
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error(), "DOWNLINK_SOURCE_DEVICE_NOT_FOUND|route=downlink id=no_such_sink");
}

TEST_F(PulseRigTest, AStoppedServerGivesServerNotRunning) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = std::getenv("PULSE_SERVER");
  // Nothing creates this socket in the test's own directory, so a connection attempt fails at
  // once, unlike in the next test, where the server accepts and then stays silent.
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  const std::string not_running = "audio server not running (0x88890010)";

  auto list = list_audio_devices();
  PlaybackHandle handle;
  ::testing::internal::CaptureStderr();
  auto played = append_playback_pcm(handle, downlink_playback_request("test_speakers"),
                                    std::vector<std::uint8_t>(480));
  (void)wait_console_written(std::chrono::seconds(5));
  (void)::testing::internal::GetCapturedStderr();
  auto microphone =
      preflight_microphone_capture(default_microphone_capture_config("test_microphone"));
  // Put back before the first assertion: a failing ASSERT returns from the test, and later tests
  // in this process would otherwise look for the missing server.
  setenv("PULSE_SERVER", saved.c_str(), 1);

  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "DEVICE_ENUM_ENUMERATOR_FAILED|" + not_running);
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(), "DOWNLINK_PLAYBACK_ENUMERATOR_FAILED|" + not_running);
  ASSERT_FALSE(microphone.ok());
  EXPECT_EQ(microphone.error(), "UPLINK_MICROPHONE_ENUMERATOR_FAILED|" + not_running);
}

// Devices are listed on the window's main thread. A sound server that stops answering (here one
// stopped by a signal: its socket still accepts, nothing answers) holds a listing for 2 s at most,
// whether the shared connection is open already or has to be made; then the listing fails and
// says where.
TEST_F(PulseRigTest, ListingGivesUpOnAServerThatStoppedAnswering) {
  // A server of its own: stopping the rig's would stall whoever else uses the rig.
  const auto home = dir / "stalled-home";
  const auto runtime = dir / "stalled-runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string server_address = "unix:" + (dir / "stalled-native").string();
  // Both env, which replaces itself with pulseaudio, and --daemonize=no keep the server in the
  // process that was spawned, so the stop and continue signals sent to server.pid() reach the
  // server itself.
  Child server(
      {"env", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
       "XDG_CONFIG_HOME=" + home.string(), "pulseaudio", "-n", "--daemonize=no",
       "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
       "--high-priority=no", "--log-target=file:" + (dir / "stalled.log").string(), "-L",
       "module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "stalled-native").string(),
       "-L", "module-null-sink sink_name=stalled_out"},
      dir / "stalled.out");
  ASSERT_TRUE(server.started());
  // Declared after server and therefore destroyed before it. A stopped process does not act on
  // SIGTERM until it is continued, so without this SIGCONT a test that ends early would hang in
  // Child's waitpid. The check that the server started must come first, as kill with a pid of -1
  // addresses every process the caller may signal.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server.pid()};
  bool up = false;
  // Tries for at least 5 s, 100 rounds with 50 ms between them, because the server needs a moment
  // to create its socket.
  for (int i = 0; i < 100 && !up; ++i) {
    up = run("PULSE_SERVER=" + server_address + " pactl info >/dev/null 2>&1") == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the private server did not come up";

  const std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", server_address.c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { setenv("PULSE_SERVER", value.c_str(), 1); }
  } restore{saved};
  // Opens the shared connection while the server still answers, so the first listing after the
  // stop meets an open connection.
  auto answering = list_audio_devices();
  ASSERT_TRUE(answering.ok()) << answering.error();
  EXPECT_TRUE(find_device_by_id(*answering, "stalled_out"));

  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  const std::string silent =
      "audio server did not answer the device listing within 2000 ms (0x800705B4)";
  // The order matters: the first listing fails on the open connection, once per direction, and the
  // second then has to make a new one and fails before any direction is asked for.
  const struct {
    const char* name;
    std::string error;
  } listings[] = {
      {"on the open connection",
       "DEVICE_ENUM_EMPTY|no usable Windows audio endpoints; input:DEVICE_ENUM_ENDPOINTS_FAILED|" +
           silent + "; output:DEVICE_ENUM_ENDPOINTS_FAILED|" + silent},
      {"on a new connection", "DEVICE_ENUM_ENUMERATOR_FAILED|" + silent},
  };
  for (const auto& listing : listings) {
    const auto started = std::chrono::steady_clock::now();
    auto list = list_audio_devices();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(list.ok()) << listing.name;
    EXPECT_EQ(list.error(), listing.error) << listing.name;
    EXPECT_GE(waited, 1900ms) << listing.name << ": a server that may still answer was given up on";
    // The limit covers a whole listing, not each direction: waiting 2 s for inputs and another 2 s
    // for outputs would take 4 s and fail here. The slack above 2 s is for a busy machine.
    EXPECT_LT(waited, 3500ms) << listing.name;
  }

  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  // Two timed-out listings must not leave the client unusable; once the server runs again, the
  // next call has to connect and succeed.
  auto back = list_audio_devices();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(find_device_by_id(*back, "stalled_out"));
}

}  // namespace
}  // namespace kestrel
