/*
 * Opens a PulseAudio context on a threaded main loop and turns its asynchronous replies into
 * blocking waits. Callbacks run on the loop's thread and signal it; the waiting thread wakes,
 * tests its condition again and goes back to sleep if that does not hold yet. wait_operation()
 * builds on wait_until(), and both need the caller to hold the loop's lock.
 */
#include "platform/audio/pulse/pulse_connection.h"

#include <pulse/rtclock.h>

#include "platform/audio/pulse/pulse_backend.h"

namespace kestrel::platform::audio {

namespace {

void on_context_state(pa_context*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

struct TimerState {
  PulseConnection* connection;
  bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<TimerState*>(userdata);
  timer->fired = true;
  timer->connection->signal();
}

void on_operation_state(pa_operation*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

}  // namespace

PlatformResult<std::shared_ptr<PulseConnection>> PulseConnection::connect(
    std::chrono::milliseconds timeout) {
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return PlatformError{kCodeFailed, "audio main loop could not be created"};
  pa_threaded_mainloop_set_name(connection->loop_, "pulse-loop");
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "kestrel2");
  if (!connection->context_) {
    return PlatformError{kCodeFailed, "audio server context could not be created"};
  }
  pa_context_set_state_callback(connection->context_, on_context_state, connection.get());
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return PlatformError{kCodeFailed, "audio main loop could not be started"};
  }

  // Declared after `connection`, so an early return releases it first. The destructor then takes
  // the lock itself and stops the loop, which must not be done with the lock held.
  Lock lock(*connection);
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return connection->last_error();
  }
  bool ready = connection->wait_until(
      [&] {
        // A failed or terminated context ends the wait too, so a refused connection is reported at
        // once and not after the whole timeout.
        pa_context_state_t state = pa_context_get_state(connection->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!ready) return PlatformError{kCodeTimedOut, "audio server did not answer in time"};
  if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY) {
    return connection->last_error();
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (context_) {
    {
      Lock lock(*this);
      // Cleared before the disconnect, whose state change would otherwise call back into an object
      // being destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  if (loop_) {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

bool PulseConnection::wait_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  if (done()) return true;
  TimerState timer{this};
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
      on_timer, &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  // `timer` is on this stack, so the event must be freed before the return, or on_timer could
  // write to a dead frame.
  if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

PlatformStatus PulseConnection::wait_operation(pa_operation* operation,
                                               std::chrono::milliseconds timeout) {
  if (!operation) return last_error();
  pa_operation_set_state_callback(operation, on_operation_state, this);
  bool finished = wait_until(
      [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !context_alive(); },
      timeout);
  pa_operation_state_t state = pa_operation_get_state(operation);
  // Cancelling keeps a late reply from running the operation's callback, whose userdata may live
  // on the caller's stack.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  // A lost connection also ends the wait, but it is reported through last_error() below; only
  // silence on a live connection marks it stalled.
  if (!finished && context_alive()) {
    stalled_ = true;
    return PlatformError{kCodeTimedOut, "audio server did not answer in time"};
  }
  if (state != PA_OPERATION_DONE) return last_error();
  return {};
}

PlatformError PulseConnection::last_error() const {
  int error = pa_context_errno(context_);
  return pulse_error(error == PA_OK ? PA_ERR_UNKNOWN : error);
}

bool PulseConnection::context_alive() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

}  // namespace kestrel::platform::audio
