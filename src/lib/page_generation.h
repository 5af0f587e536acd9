// Which page the sessions belong to. A start runs for a while (probing devices, connecting) and
// may finish after the page that asked for it was lost and everything was stopped; it would then
// register a session that nobody can see or stop, capturing and speaking behind the reloaded page.
// A start takes a ticket when it begins and checks it once its session is registered: a page lost
// in between means the new session is stopped at once.
#pragma once

#include <cstdint>

namespace kestrel {

// Marks the page lost. Called before every family's sessions are stopped, so that a start which
// registers after that stop sees the loss. Any thread.
void note_page_lost();

class PageTicket {
 public:
  PageTicket();
  // Whether the page has been lost since the ticket was taken.
  bool page_lost() const;

 private:
  std::uint64_t generation_;
};

}  // namespace kestrel
