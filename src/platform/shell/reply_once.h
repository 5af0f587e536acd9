// One page call's answer: delivered exactly once, whatever the command handler does with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "lib/command.h"

namespace kestrel::platform {

// Receives the one answer of a call (ok and the JSON text of the value, or !ok and the error text);
// called on whichever thread answered.
using AnswerSink = std::function<void(bool ok, std::string payload)>;

class ReplyOnce {
 public:
  ReplyOnce(std::string command, AnswerSink sink);
  // A call whose every copy of its reply is gone unanswered is answered with an error here.
  ~ReplyOnce();
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  // The first answer is delivered; later ones are ignored. Any thread.
  void answer(bool ok, std::string payload);

  // A ReplyFn for the command handler that shares this call's answer.
  static ReplyFn reply_fn(std::shared_ptr<ReplyOnce> once);

 private:
  std::string command_;
  AnswerSink sink_;
  std::atomic<bool> answered_{false};
};

// The error texts the bridge itself answers with.
std::string command_failure_text(const std::string& command, const std::string& what);

}  // namespace kestrel::platform
