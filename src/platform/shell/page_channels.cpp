/*
 * Queues events from native channel ends and turns them into batches for the page. Sends and the
 * destruction of an end both go through enqueue, which checks the generation, appends under mutex_
 * and calls wake_ if no wake is pending. take_delivery_batch empties the queue, clears the pending
 * flag and groups the items; delivery_script wraps that batch in a script for the page.
 */
#include "platform/shell/page_channels.h"

#include <map>

#include "lib/json.h"
#include "platform/shell/bridge_message.h"

namespace kestrel::platform {

// hub_ shares ownership, so the hub outlives each of its channel ends and the destructor can still
// reach the queue.
class PageChannels::Channel final : public EventChannel {
 public:
  Channel(std::shared_ptr<PageChannels> hub, std::uint64_t generation, std::string page,
          std::uint64_t id)
      : hub_(std::move(hub)), generation_(generation), page_(std::move(page)), id_(id) {}

  // The item without text joins the same queue behind this end's earlier events, so the page gets
  // those before it drops the use.
  ~Channel() override { hub_->enqueue(generation_, page_, id_, std::nullopt); }

  bool send_text(std::string json_text) override {
    return hub_->enqueue(generation_, page_, id_, std::move(json_text));
  }

 private:
  std::shared_ptr<PageChannels> hub_;
  std::uint64_t generation_;
  std::string page_;
  std::uint64_t id_;
};

std::shared_ptr<PageChannels> PageChannels::create(Wake wake) {
  return std::shared_ptr<PageChannels>(new PageChannels(std::move(wake)));
}

void PageChannels::begin_page() {
  std::lock_guard lock(mutex_);
  // Raised under mutex_, so no sender can pass the generation check with the old number and then
  // push after the queue was cleared.
  generation_.fetch_add(1);
  queue_.clear();
}

void PageChannels::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

EventChannelPtr PageChannels::open(std::uint64_t generation, std::string page_token,
                                   std::uint64_t id) {
  return std::make_shared<Channel>(shared_from_this(), generation, std::move(page_token), id);
}

ChannelResolver PageChannels::resolver_for(std::uint64_t generation, std::string page_token,
                                           const Json& args) {
  struct Opened {
    std::mutex mutex;
    std::map<std::uint64_t, EventChannelPtr> ends;
  };
  // Held by shared_ptr so that copies of the resolver work on one map and find the ends already
  // opened.
  auto opened = std::make_shared<Opened>();
  ChannelResolver resolve = [hub = shared_from_this(), generation, page = std::move(page_token),
                             opened](const Json& token) -> Result<EventChannelPtr> {
    auto id = channel_id_of(token);
    if (!id) return std::move(id).take_error();
    std::lock_guard lock(opened->mutex);
    EventChannelPtr& end = opened->ends[*id];
    if (!end) end = hub->open(generation, page, *id);
    return end;
  };
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      // Values that are not channel tokens are skipped here without an error; a token nested
      // deeper gets its end only when the resolver is called for it.
      if (channel_id_of(value)) (void)resolve(value);
    }
  }
  return resolve;
}

bool PageChannels::enqueue(std::uint64_t generation, const std::string& page, std::uint64_t id,
                           std::optional<std::string> text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_.load()) return false;
    queue_.push_back(Item{page, id, std::move(text)});
    // Only the send that finds no wake pending asks for one: of three sends before the next batch,
    // the first calls wake_ and the others just queue.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  // Called after mutex_ is released, so a wake function that calls back into this object does not
  // deadlock.
  if (wake) wake_();
  return true;
}

Json PageChannels::take_delivery_batch() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    // The swap and the flag reset share one lock: an event queued afterwards finds the flag clear
    // and asks for a new wake.
    items.swap(queue_);
    wake_pending_ = false;
  }
  Json runs = Json::array();
  for (auto& item : items) {
    // A new run starts when the token differs from the previous item's. Event "5" on channel 1 of
    // page p, followed by the end's release, gives [["p", [[1, "5"], [1]]]].
    if (runs.empty() || runs.back()[0] != item.page) {
      runs.push_back(Json::array({item.page, Json::array()}));
    }
    Json entry = Json::array({item.id});
    if (item.text) entry.push_back(std::move(*item.text));
    runs.back()[1].push_back(std::move(entry));
  }
  return runs;
}

// The batch is dumped straight into the call as a JS array literal. If the page lacks the deliver
// function, the property reads as undefined and the script does nothing.
std::string delivery_script(const Json& batch) {
  return std::string(
             "(function(deliver, runs) {\n"
             "  if (typeof deliver !== 'function') return;\n"
             "  for (const run of runs) deliver(run[0], run[1]);\n"
             "})(window.") +
         PageChannels::kDeliverFunction + ", " +
         batch.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + ");";
}

}  // namespace kestrel::platform
