/*
 * Runs a playback stream on its own worker thread and keeps a handle's running counts. An append
 * validates the request and chunk, starts a worker if the handle holds no stream, then passes the
 * chunk on; finish and abandon take the stream out of the handle and end it. Session turns an
 * append or finish into a queued command carrying a promise and blocks on the matching future. A
 * failed append leaves the stream in the handle until a finish or abandon.
 */
#include "audio/playback/playback_stream.h"

#include <fmt/format.h>

#include <future>
#include <system_error>
#include <thread>

#include "audio/playback/render_worker.h"

namespace kestrel {

namespace {

constexpr const char* kSendFailed =
    "DOWNLINK_PLAYBACK_WORKER_SEND_FAILED|sending on a closed channel";
constexpr const char* kRecvFailed =
    "DOWNLINK_PLAYBACK_WORKER_RECV_FAILED|receiving on a closed channel";

// Waits for a one-shot reply; a channel dropped without a message answers nothing.
std::optional<Status> receive(std::future<Status>& reply) {
  // get() throws std::future_error when the promise was destroyed unset, as when the worker ends
  // with a command unanswered.
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// The worker-backed stream.
class Session : public PlaybackSink {
 public:
  Session(std::unique_ptr<PlaybackCommandQueue::Sender> sender, std::thread worker)
      : sender_(std::move(sender)), worker_(std::move(worker)) {}

  // Asks for a normal finish while the sender still exists, then closes the queue. Destroying a
  // std::thread that is still joinable ends the process, so the worker must be joined or detached
  // before this body ends.
  ~Session() override {
    if (worker_.joinable()) (void)finish();
    sender_.reset();
    // The finish could not hear back from the worker; it ends by itself once the queue closes.
    if (worker_.joinable()) worker_.detach();
  }

  std::string debug_description() const override {
    return std::string("Session { sender: ") + (sender_ ? "Sender { .. }" : "None") +
           ", worker: " + (worker_.joinable() ? "Some(JoinHandle { .. })" : "None") + " }";
  }

  Status append(std::span<const std::uint8_t> pcm) override {
    std::promise<Status> reply;
    auto answer = reply.get_future();
    // The worker reads the bytes on its own thread, so the command carries a copy and not the
    // caller's span.
    AppendCommand command{std::vector<std::uint8_t>(pcm.begin(), pcm.end()), std::move(reply)};
    if (!sender_ || !sender_->send(std::move(command))) return fail(kSendFailed);
    auto received = receive(answer);
    if (!received) return fail(kRecvFailed);
    return std::move(*received);
  }

  Status finish() override {
    std::promise<Status> reply;
    auto answer = reply.get_future();
    Status result;
    if (!sender_ || !sender_->send(FinishCommand{std::move(reply)})) {
      result = fail(kSendFailed);
    } else {
      auto received = receive(answer);
      // A lost reply returns before the join and leaves the worker joinable for the destructor to
      // settle; a refused send goes on to the join.
      if (!received) return fail(kRecvFailed);
      result = std::move(*received);
    }
    if (worker_.joinable()) worker_.join();
    return result;
  }

 private:
  std::unique_ptr<PlaybackCommandQueue::Sender> sender_;
  std::thread worker_;
};

PlaybackCounters snapshot(const PlaybackHandle& handle, bool stream_open) {
  return PlaybackCounters{
      handle.chunk_count, handle.bytes_since_abandon, handle.finish_count, handle.abandon_count,
      handle.write_count, handle.total_bytes,         handle.init_count,   stream_open};
}

}  // namespace

PlaybackCounters PlaybackHandle::counters() const { return snapshot(*this, has_stream()); }

Result<std::unique_ptr<PlaybackSink>> start_playback_worker(const PlaybackRequest& request) {
  auto [sender, receiver] = PlaybackCommandQueue::make();
  std::promise<Status> ready;
  auto ready_answer = ready.get_future();
  std::thread worker;
  try {
    // The backend is looked up on the calling thread, and std::thread copies the request, so the
    // worker holds no reference to the caller's.
    worker = std::thread(playback_worker_thread, request, std::move(receiver), std::move(ready),
                         platform::audio::current_backend());
  } catch (const std::system_error& e) {
    return fail(fmt::format("DOWNLINK_PLAYBACK_WORKER_START_FAILED|{} (os error {})",
                            e.code().message(), e.code().value()));
  }
  auto opened = receive(ready_answer);
  if (!opened) {
    // The worker ended without a word; it is already on its way out.
    worker.detach();
    return fail("DOWNLINK_PLAYBACK_WORKER_START_FAILED|receiving on a closed channel");
  }
  if (!*opened) {
    worker.join();
    return std::move(*opened).take_error();
  }
  return std::unique_ptr<PlaybackSink>(
      std::make_unique<Session>(std::move(sender), std::move(worker)));
}

Result<PlaybackCounters> append_playback_pcm(PlaybackHandle& handle, const PlaybackRequest& request,
                                             std::span<const std::uint8_t> pcm) {
  if (auto valid = validate_playback_pcm(request, pcm.size()); !valid)
    return std::move(valid).take_error();
  // While a stream is held, the request is validated but not passed on, so device and format stay
  // those of the opening append. A failed start leaves the handle empty and the next append tries
  // again.
  if (!handle.stream) {
    auto stream = start_playback_worker(request);
    if (!stream) return std::move(stream).take_error();
    handle.stream = std::move(*stream);
    ++handle.init_count;
  }
  if (auto appended = handle.stream->append(pcm); !appended)
    return std::move(appended).take_error();
  // Counts move after a successful write. Appends of 480 and 960 bytes bring both byte counts to
  // 1440; an abandon zeroes bytes_since_abandon, and a further 480 gives 480 there and 1920 in
  // total_bytes.
  ++handle.chunk_count;
  handle.bytes_since_abandon += pcm.size();
  ++handle.write_count;
  handle.total_bytes += pcm.size();
  return snapshot(handle, true);
}

Result<PlaybackCounters> finish_playback(PlaybackHandle& handle) {
  ++handle.finish_count;
  // Moving the stream out first leaves the handle empty even when the finish fails, so a later
  // append opens a new worker.
  std::unique_ptr<PlaybackSink> stream = std::move(handle.stream);
  if (!stream) return snapshot(handle, false);
  Status finished = stream->finish();
  stream.reset();
  if (!finished) return std::move(finished).take_error();
  return snapshot(handle, false);
}

PlaybackCounters abandon_playback(PlaybackHandle& handle) {
  ++handle.abandon_count;
  handle.bytes_since_abandon = 0;
  std::unique_ptr<PlaybackSink> stream = std::move(handle.stream);
  if (stream) {
    // Whatever this finish could fail with is already on record: a failed stop in the worker's
    // own stop line, a closed queue as the failure of the chunk that ended the worker.
    (void)stream->finish();
    stream.reset();
  }
  return snapshot(handle, false);
}

}  // namespace kestrel
