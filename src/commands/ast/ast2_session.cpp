#include "commands/ast/ast2_session.h"

#include <boost/asio/post.hpp>

#include "commands/ast/ast2_config_checks.h"

namespace kestrel {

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
      events(std::move(on_event)) {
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

void Ast2Session::wake() {
  boost::asio::post(strand, [self = shared_from_this()] {
    if (self->current_transport) self->current_transport->close();
    if (self->pause_timer) self->pause_timer->cancel();
  });
}

}  // namespace kestrel
