/*
 * Holds the output device for one stream, from opening to release, on one worker thread. The
 * worker enters the platform's thread state, opens and starts the device, reports that through the
 * ready promise, then serves queued commands one at a time until a finish, a failed write or the
 * end of the queue. A write converts the chunk and copies it into the device buffer as space frees
 * up; a finish waits for the buffer to empty before stopping. Results go back through the promise
 * inside the command, and the device objects are released before the thread leaves the platform
 * state.
 */
#include "audio/playback/render_worker.h"

#include <fmt/format.h>

#include <cstring>

#include "audio/devices/device_id.h"
#include "lib/utf8.h"
#include "logging/console.h"

namespace kestrel {

namespace audio = platform::audio;

namespace {

// "START_FAILED" gives "DOWNLINK_PLAYBACK_START_FAILED|" followed by the platform's error text.
std::string step_error(std::string_view code, const audio::PlatformError& error) {
  return fmt::format("DOWNLINK_PLAYBACK_{}|{}", code, audio::windows_error_text(error));
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Everything the worker holds between set-up and the end of its command loop.
struct RenderStream {
  std::unique_ptr<audio::AudioClient> client;
  std::unique_ptr<audio::RenderClient> render;
  RenderFormat format;
  std::uint32_t buffer_frames = 0;
  std::string pcm_format;
  std::uint32_t pcm_sample_rate = 0;
};

Result<RenderFormat> classify_mix_format(const audio::MixFormat& mix) {
  bool is_float = false;
  switch (mix.format_tag) {
    case audio::kWaveFormatPcm:
      break;
    case audio::kWaveFormatIeeeFloat:
      is_float = true;
      break;
    case audio::kWaveFormatExtensible:
      // The extensible tag does not tell the sample type; the sub-format does. format_tag keeps
      // the tag as reported, so code that needs the type must read is_float.
      if (mix.sub_format == audio::SubFormat::ieee_float) {
        is_float = true;
      } else if (mix.sub_format != audio::SubFormat::pcm) {
        return fail("DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|unsupported extensible render format");
      }
      break;
    default:
      return fail("DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|unsupported render wave format");
  }
  RenderFormat format;
  format.sample_rate = mix.sample_rate;
  format.channels = mix.channels;
  format.bits_per_sample = mix.bits_per_sample;
  format.block_align = mix.block_align;
  format.format_tag = mix.format_tag;
  format.is_float = is_float;
  format.shared_mode = true;
  // True for 48000 Hz stereo, for example. It goes into the log and error texts; the conversions
  // compare the rates themselves.
  format.resample = mix.sample_rate != 24000 || mix.channels != 1;
  return format;
}

Result<RenderStream> open_render_stream(const PlaybackRequest& request,
                                        audio::AudioBackend& backend) {
  auto enumerator = backend.create_enumerator();
  if (!enumerator) return fail(step_error("ENUMERATOR_FAILED", enumerator.error()));
  // A successful result can still hold no object, so the result and the pointer are tested apart,
  // here and in the later steps that return objects.
  if (!*enumerator) return fail(step_error("ENUMERATOR_FAILED", audio::no_object_error()));

  // The lookup uses the trimmed id, while the log and error texts show the id as it was given.
  std::string id(utf8::trim(request.device_id));
  const bool use_default = is_default_device_id(id);
  auto endpoint = use_default ? (*enumerator)->default_endpoint(audio::DataFlow::render)
                              : (*enumerator)->endpoint(id);
  const char* lookup_code = use_default ? "DEFAULT_DEVICE_FAILED" : "DEVICE_NOT_FOUND";
  if (!endpoint) return fail(step_error(lookup_code, endpoint.error()));
  if (!*endpoint) return fail(step_error(lookup_code, audio::no_object_error()));

  // A device without a readable name still plays; the label only feeds the log lines.
  std::string label;
  if (auto name = (*endpoint)->friendly_name()) {
    label = std::move(*name);
  } else {
    label = fmt::format("label-unavailable:{}", step_error("FRIENDLY_NAME_FAILED", name.error()));
  }

  RenderStream stream;
  auto client = (*endpoint)->activate();
  if (!client) return fail(step_error("ACTIVATE_FAILED", client.error()));
  if (!*client) return fail(step_error("ACTIVATE_FAILED", audio::no_object_error()));
  stream.client = std::move(*client);

  auto mix = stream.client->mix_format();
  if (!mix) return fail(step_error("MIX_FORMAT_FAILED", mix.error()));
  if (!*mix) return fail("DOWNLINK_PLAYBACK_MIX_FORMAT_FAILED|null format");
  auto format = classify_mix_format(**mix);
  if (!format) return std::move(format).take_error();
  stream.format = *format;

  write_console_line(
      ConsoleStream::error,
      fmt::format("[downlink-playback] route={} target_device_id={} target_device_label={} "
                  "input_sample_rate={} input_channels={} input_format={} shared_mode=true "
                  "resample={} render_sample_rate={} render_channels={} render_bits_per_sample={} "
                  "render_format={} initialize_call=IAudioClient::Initialize",
                  request.route, request.device_id, label, request.sample_rate, request.channels,
                  request.format, flag(stream.format.resample), stream.format.sample_rate,
                  stream.format.channels, stream.format.bits_per_sample,
                  stream.format.is_float ? "float" : "pcm"));

  audio::StreamSettings settings;
  // The stream is opened in the device's own mix format; write_chunk converts the chunks to it.
  settings.format = **mix;
  if (auto initialized = stream.client->initialize(settings); !initialized) {
    return fail(playback_initialize_error(request, label, stream.format, initialized.error()));
  }

  // IAudioClient gives out its render service and buffer size once Initialize has succeeded, hence
  // this order.
  auto render = stream.client->render_client();
  if (!render) return fail(step_error("RENDER_CLIENT_FAILED", render.error()));
  if (!*render) return fail(step_error("RENDER_CLIENT_FAILED", audio::no_object_error()));
  stream.render = std::move(*render);

  auto buffer = stream.client->buffer_size();
  if (!buffer) return fail(step_error("BUFFER_SIZE_FAILED", buffer.error()));
  stream.buffer_frames = *buffer;

  // The device starts before any audio is queued, so a start failure reaches the code opening the
  // stream and not a later append.
  if (auto started = stream.client->start(); !started) {
    return fail(step_error("START_FAILED", started.error()));
  }
  stream.pcm_format = request.format;
  stream.pcm_sample_rate = request.sample_rate;
  return stream;
}

// Copies one converted chunk into the device buffer as fast as its free space allows.
Status write_chunk(RenderStream& stream, std::span<const std::uint8_t> pcm,
                   audio::AudioBackend& backend) {
  // The whole chunk is converted before the device is touched, so a conversion error queues
  // nothing. A later device error can leave the first part of the chunk queued.
  auto converted = stream.pcm_format == "pcm_f32le"
                       ? convert_f32_for_render(pcm, stream.pcm_sample_rate, stream.format)
                       : convert_s16_for_render(pcm, stream.format);
  if (!converted) return std::move(converted).take_error();
  auto frame_size = render_frame_size(stream.format);
  if (!frame_size) return std::move(frame_size).take_error();

  const std::uint8_t* next = converted->data();
  auto remaining = static_cast<std::uint32_t>(converted->size() / *frame_size);
  // The stall clock restarts with each copied block, so the limit covers time without progress and
  // not the length of the chunk.
  auto last_progress = backend.steady_now();
  std::uint32_t last_padding = 0;
  while (remaining > 0) {
    auto padding = stream.client->padding();
    if (!padding) return fail(step_error("PADDING_FAILED", padding.error()));
    if (*padding >= stream.buffer_frames) {
      if (*padding < last_padding) last_progress = backend.steady_now();
      last_padding = *padding;
      // A device that takes nothing for this long is not coming back; the caller is told
      // instead of waiting forever.
      if (backend.steady_now() - last_progress >= kRenderStallLimit) {
        return fail(step_error(
            "PADDING_FAILED",
            {audio::kCodeTimedOut,
             fmt::format("the output device took no audio for {} ms", kRenderStallLimit.count())}));
      }
      backend.sleep_for(kRenderPollInterval);
      continue;
    }
    // With a 1000-frame buffer, 700 queued and 480 left to write, 300 frames go now and 180 wait
    // for a later pass. A full buffer was handled above, so the subtraction cannot wrap and frames
    // is at least 1.
    std::uint32_t frames = std::min(remaining, stream.buffer_frames - *padding);
    // get_buffer and release_buffer pair up with the same frame count, and nothing between them
    // returns early.
    auto region = stream.render->get_buffer(frames);
    if (!region) return fail(step_error("GET_BUFFER_FAILED", region.error()));
    std::size_t bytes = std::size_t{frames} * *frame_size;
    std::memcpy(*region, next, bytes);
    if (auto released = stream.render->release_buffer(frames); !released) {
      return fail(step_error("RELEASE_BUFFER_FAILED", released.error()));
    }
    next += bytes;
    remaining -= frames;
    last_progress = backend.steady_now();
    last_padding = *padding + frames;
  }
  return {};
}

// Waits until the device has played what is queued, or has stopped taking audio.
void drain(RenderStream& stream, audio::AudioBackend& backend) {
  auto last_progress = backend.steady_now();
  // The largest value makes a first nonzero reading count as progress. After readings of 960, 480
  // and 480 the clock runs from the first 480, and a lower level restarts it.
  std::uint32_t last_padding = UINT32_MAX;
  while (true) {
    auto padding = stream.client->padding();
    // A failed or stalled drain is logged and not returned, so the finish still goes on to stop
    // the device and answers with the stop's result.
    if (!padding) {
      write_console_line(ConsoleStream::error,
                         fmt::format("[downlink-playback] finish drain stopped: {}",
                                     step_error("PADDING_FAILED", padding.error())));
      return;
    }
    if (*padding == 0) return;
    if (*padding < last_padding) {
      last_padding = *padding;
      last_progress = backend.steady_now();
    } else if (backend.steady_now() - last_progress >= kRenderStallLimit) {
      write_console_line(ConsoleStream::error,
                         fmt::format("[downlink-playback] finish drain gave up: {} frames still "
                                     "queued after {} ms without progress",
                                     *padding, kRenderStallLimit.count()));
      return;
    }
    backend.sleep_for(kRenderPollInterval);
  }
}

Status stop_stream(RenderStream& stream, audio::AudioBackend& backend) {
  // An empty buffer means the frames were taken from it, not that they have been heard, so the
  // stop is held back. The wait also applies after a failed write.
  backend.sleep_for(kRenderTailDelay);
  if (auto stopped = stream.client->stop(); !stopped) {
    return fail(step_error("STOP_FAILED", stopped.error()));
  }
  return {};
}

}  // namespace

std::string playback_initialize_error(const PlaybackRequest& request, const std::string& label,
                                      const RenderFormat& format,
                                      const audio::PlatformError& error) {
  // The format part reads, for example, input=24000Hz/1ch/pcm_s16le render=48000Hz/2ch/32bit/float
  // resample=true.
  return fmt::format(
      "DOWNLINK_PLAYBACK_INITIALIZE_FAILED|call=IAudioClient::Initialize hresult={} route={} "
      "deviceId={} deviceLabel={} sharedMode=true input={}Hz/{}ch/{} render={}Hz/{}ch/{}bit/{} "
      "resample={}",
      audio::windows_error_text(error), request.route, request.device_id, label,
      request.sample_rate, request.channels, request.format, format.sample_rate, format.channels,
      format.bits_per_sample, format.is_float ? "float" : "pcm", flag(format.resample));
}

Status run_render_worker(const PlaybackRequest& request, PlaybackCommandQueue::Receiver& commands,
                         std::promise<Status> ready, audio::AudioBackend& backend) {
  if (auto entered = backend.enter_thread(); !entered) {
    // Nothing goes on the ready channel: the starting thread sees it closed.
    return fail(step_error("COM_INIT_FAILED", entered.error()));
  }
  // Made after enter_thread has succeeded, so a failed entry is not matched by a leave. Declared
  // before the stream, so its destructor runs after the device objects are gone.
  struct Leave {
    audio::AudioBackend& backend;
    ~Leave() { backend.leave_thread(); }
  } leave{backend};

  auto opened = open_render_stream(request, backend);
  if (!opened) {
    ready.set_value(fail(opened.error()));
    return std::move(opened).take_error();
  }
  RenderStream stream = std::move(*opened);
  // Unblocks start_playback_worker. From here on, failures travel in command replies or in the
  // return value.
  ready.set_value({});

  Status result;
  // When receive gives no command, the loop ends without a drain or stop and the result stays a
  // success.
  while (auto command = commands.receive()) {
    if (auto* finish = std::get_if<FinishCommand>(&*command)) {
      drain(stream, backend);
      result = stop_stream(stream, backend);
      // Session::finish still joins the thread after this reply, so its caller also waits for the
      // release below.
      finish->reply.set_value(result);
      break;
    }
    auto& append = std::get<AppendCommand>(*command);
    Status written = write_chunk(stream, append.pcm, backend);
    // The reply goes out before the stop's delay. result then takes the stop's status alone, so
    // the write error reaches the caller but not the worker's stop line.
    append.reply.set_value(written);
    if (!written) {
      result = stop_stream(stream, backend);
      break;
    }
  }
  // The render service was obtained from the client, so it is released first.
  stream.render.reset();
  stream.client.reset();
  return result;
}

void playback_worker_thread(PlaybackRequest request,
                            std::unique_ptr<PlaybackCommandQueue::Receiver> commands,
                            std::promise<Status> ready, audio::AudioBackendPtr backend) {
  Status result = run_render_worker(request, *commands, std::move(ready), *backend);
  // The receiver goes before the console write, so the end of the queue does not wait on logging.
  commands.reset();
  if (!result) {
    write_console_line(ConsoleStream::error,
                       fmt::format("[downlink-playback] worker stopped error={}", result.error()));
  }
}

}  // namespace kestrel
