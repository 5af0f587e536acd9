// The native ends of the page's event channels. Any thread may send; events wait in one queue in
// send order and are handed to the page in batches, one script per main-loop turn, where the
// page-side script calls each channel's `onmessage` one event at a time. A channel belongs to the
// document that passed it: once another document has been committed (reload, navigation), its
// sends are dropped and report false.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/command_args.h"
#include "lib/event_channel.h"
#include "lib/json.h"

namespace kestrel::platform {

class PageChannels : public std::enable_shared_from_this<PageChannels> {
 public:
  // Asks the main loop to call take_delivery_batch soon; called from any thread, at most once
  // per batch.
  using Wake = std::function<void()>;

  static std::shared_ptr<PageChannels> create(Wake wake);

  // The generation of the committed document; it grows by one with every new document.
  std::uint64_t current_page() const { return generation_.load(); }

  // A new document was committed: every channel of the earlier ones goes dead and whatever they
  // had queued is dropped. Main thread.
  void begin_page();

  // The window is gone: every channel goes dead and nothing wakes the main loop any more.
  void close();

  // The native end of channel `id` of the document with `page_token`, made while `generation`
  // was current. When its last holder lets it go, the page is told to forget the channel.
  EventChannelPtr open(std::uint64_t generation, std::string page_token, std::uint64_t id);

  // The resolver one call's arguments use: a channel token of the calling document becomes its
  // native end; within one call the same channel always gives the same end. Every channel passed
  // at the top level of `args` gets its end at once, held as long as the resolver: a command that
  // fails before it reads its channel still lets it go, so the page forgets it.
  ChannelResolver resolver_for(std::uint64_t generation, std::string page_token,
                               const Json& args = Json());

  // Everything queued for the current document, in send order, as runs of one document token:
  // [[token, [[id, event text], [id], ...]], ...], where [id] says that the native end of channel
  // `id` is gone. An empty array when nothing is queued. Main thread.
  Json take_delivery_batch();

  // The page-side function the delivery script calls with each run's token and entries.
  static constexpr const char* kDeliverFunction = "__kestrelHostDeliver__";

 private:
  class Channel;
  struct Item {
    std::string page;
    std::uint64_t id;
    std::optional<std::string> text;  // nullopt: the native end is gone
  };

  explicit PageChannels(Wake wake) : wake_(std::move(wake)) {}
  bool enqueue(std::uint64_t generation, const std::string& page, std::uint64_t id,
               std::optional<std::string> text);

  Wake wake_;
  std::atomic<std::uint64_t> generation_{1};
  std::mutex mutex_;
  std::deque<Item> queue_;     // guarded by mutex_
  bool wake_pending_ = false;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

// The script that hands one batch to the page.
std::string delivery_script(const Json& batch);

}  // namespace kestrel::platform
