// The shared record of one running speech-translation session, held by the registry, the session
// task, the capture thread and, per transport, the receive loop and the writer.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/playback/playback_request.h"
#include "commands/ast/ast2_audio_carry_over.h"
#include "commands/ast/ast2_clock.h"
#include "commands/ast/ast2_event_gate.h"
#include "commands/ast/ast2_outbound_queue.h"
#include "commands/ast/ast2_start_config.h"
#include "commands/ast/ast2_timing.h"
#include "net/secure_websocket.h"

namespace kestrel {

// What names the current transport; replaced as a whole when a new transport becomes ready.
struct Ast2TransportSlots {
  std::string doubao_session_id;  // empty until the first transport is ready
  std::string connect_id;
  std::shared_ptr<Ast2OutboundQueue> outbound;  // closed placeholder until then
  std::string finish_frame;                     // the encoded FinishSession
  std::weak_ptr<SecureWebSocket> transport;     // the ready transport the queue feeds
};

struct Ast2Session : std::enable_shared_from_this<Ast2Session> {
  Ast2Session(std::string session_id, DoubaoAst2StartConfig config, PlaybackRequest playback,
              Ast2Instant started_at, EventChannelPtr on_event, WebSocketStrand strand,
              Ast2Timing timing);

  const std::string session_id;
  const DoubaoAst2StartConfig config;
  const std::string resource_id;
  const PlaybackRequest playback_request;
  const std::string playback_format;
  const Ast2Instant started_at;
  const WebSocketStrand strand;  // every socket operation of the session runs on it
  const Ast2Timing timing;
  Ast2EventGate events;
  std::atomic<bool> stopped{false};
  Ast2AudioCarryOver audio_carry;  // what is captured between two transports

  const std::string& route() const { return config.route; }

  Ast2TransportSlots slots() const;
  void replace_slots(Ast2TransportSlots next);

  // How every session ends, whoever ends it (a stop, the task once its attempts are spent):
  // marks it stopped, lets its transport go (below) and wakes the task wherever it waits
  // (connecting, reading, pausing) so that it notices at once. Any thread; a second call changes
  // nothing that the first did not.
  void end(bool send_finish);

  // Lets the ready transport go. With `send_finish`, FinishSession is queued behind the audio
  // already queued; the service's answers are read until it has finished, and the connection
  // ends with the closing handshake then, or once `timing.finish_limit` is up whatever the
  // service does (the handshake bounded by `timing.close_limit`); without, or when no transport
  // is ready, the writer stops and the socket closes at once. Any thread.
  void let_transport_go(bool send_finish);

  // Used by the session task on the strand only: what end() interrupts.
  std::shared_ptr<SecureWebSocket> current_transport;
  std::shared_ptr<boost::asio::steady_timer> pause_timer;

  // Set once the task has released its last transport; a stop waits for it (bounded) so that no
  // connection of the session outlives its final event.
  void mark_released();
  bool wait_released(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex slots_mutex_;
  Ast2TransportSlots slots_;
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::atomic<bool> released_marked_{false};
};

using Ast2SessionPtr = std::shared_ptr<Ast2Session>;

}  // namespace kestrel
