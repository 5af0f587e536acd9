/*
 * Ends a session, hands out its transport details and signals its release, from whichever thread
 * asks. The slots are copied out and replaced whole under a mutex, so a caller works on one
 * consistent snapshot. Ending has two halves: the stop flag and the outbound queue are dealt with
 * at once on the calling thread, while the socket and the timers follow in work posted to the
 * strand.
 */
#include "commands/ast/ast2_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "commands/ast/ast2_config_checks.h"
#include "net/closing_handshake.h"

namespace kestrel {

// Members are initialised in the order the header declares them: config must stay ahead of
// resource_id and playback_format, and timing ahead of audio_carry, because those are computed
// from them.
Ast2Session::Ast2Session(std::string id, DoubaoAst2StartConfig start_config,
                         PlaybackRequest playback, Ast2Instant start, EventChannelPtr on_event,
                         WebSocketStrand session_strand, Ast2Timing session_timing)
    : session_id(std::move(id)),
      config(std::move(start_config)),
      resource_id(ast2_resource_id(config)),
      playback_request(std::move(playback)),
      playback_format(ast2_playback_format_name(config)),
      started_at(start),
      strand(session_strand),
      timing(session_timing),
      events(std::move(on_event)),
      audio_carry(timing.audio_carry_limit) {
  // Anything put on the queue before the first ready transport is refused.
  slots_.outbound = std::make_shared<Ast2OutboundQueue>(strand);
  slots_.outbound->close();
}

Ast2TransportSlots Ast2Session::slots() const {
  std::lock_guard lock(slots_mutex_);
  return slots_;
}

void Ast2Session::replace_slots(Ast2TransportSlots next) {
  std::lock_guard lock(slots_mutex_);
  slots_ = std::move(next);
}

void Ast2Session::end(bool send_finish) {
  stopped = true;
  let_transport_go(send_finish);
  boost::asio::post(strand, [self = shared_from_this()] {
    if (self->pause_timer) self->pause_timer->cancel();
    // A transport still connecting has nothing to finish: it goes now.
    auto ready = self->slots().transport.lock();
    // The ready transport is left out because let_transport_go already handles it; closing it here
    // would cut off a FinishSession still on its way.
    if (self->current_transport && self->current_transport != ready) {
      self->current_transport->close_on_strand();
    }
  });
}

void Ast2Session::let_transport_go(bool send_finish) {
  Ast2TransportSlots current = slots();
  if (!current.outbound) return;
  const bool finishing = send_finish && !current.finish_frame.empty() &&
                         current.outbound->finish_with(current.finish_frame);
  if (!finishing) current.outbound->close();
  boost::asio::post(
      strand, [transport = current.transport, finishing, timing = timing, strand = strand] {
        auto ready = transport.lock();
        if (!ready) return;
        if (!finishing) {
          ready->close_on_strand();
          return;
        }
        // The service has until the limit to finish (its answers are read meanwhile); then the
        // closing handshake starts whatever it is still saying, and the socket goes within its own
        // limit.
        auto limit = std::make_shared<boost::asio::steady_timer>(strand, timing.finish_limit);
        // The handler holds the timer's own pointer, since destroying the timer would cancel the
        // wait. The transport is held weakly, so one that has already gone is not kept for the
        // whole limit.
        limit->async_wait([limit, transport, close_limit = timing.close_limit,
                           strand](boost::system::error_code ec) {
          auto still = transport.lock();
          if (ec || !still) return;
          boost::asio::co_spawn(strand, close_with_handshake(*still, close_limit),
                                [still](std::exception_ptr) {});
        });
      });
}

void Ast2Session::mark_released() {
  // A promise may be set once and throws the second time; the exchange lets the first caller alone
  // through.
  if (!released_marked_.exchange(true)) released_.set_value();
}

bool Ast2Session::wait_released(std::chrono::milliseconds limit) const {
  return released_future_.wait_for(limit) == std::future_status::ready;
}

}  // namespace kestrel
