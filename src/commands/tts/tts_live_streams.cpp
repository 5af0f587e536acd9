/*
 * Keeps a process-wide list of live streams, which entries join and leave by their lifetime, and
 * closes a stream's connection when it is dropped. The list and each stream have separate mutexes;
 * stopping copies the list under the first and drops the streams after releasing it, so the two
 * are not held together here.
 */
#include "commands/tts/tts_live_streams.h"

#include <algorithm>
#include <vector>

namespace kestrel {
namespace {

std::mutex streams_mutex;
std::vector<std::shared_ptr<TtsLiveStream>>& streams() {
  // Never destroyed: streams may still end while the process exits.
  static auto* all = new std::vector<std::shared_ptr<TtsLiveStream>>();
  return *all;
}

}  // namespace

bool TtsLiveStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_ || page_.page_lost();
}

void TtsLiveStream::attach(std::shared_ptr<SecureWebSocket> connection) {
  std::lock_guard lock(mutex_);
  // Stored under the mutex that drop takes: a concurrent drop either finds this connection or has
  // already set the flag tested next.
  connection_ = connection;
  if (dropped_ || page_.page_lost()) connection->close("the page was lost");
}

void TtsLiveStream::drop() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  if (auto connection = connection_.lock()) connection->close("the page was lost");
}

TtsLiveStreamEntry::TtsLiveStreamEntry() : stream_(std::make_shared<TtsLiveStream>()) {
  std::lock_guard lock(streams_mutex);
  streams().push_back(stream_);
}

TtsLiveStreamEntry::~TtsLiveStreamEntry() {
  std::lock_guard lock(streams_mutex);
  auto& all = streams();
  all.erase(std::remove(all.begin(), all.end(), stream_), all.end());
}

boost::asio::awaitable<Result<std::size_t>> stop_all_tts_live_streams() {
  std::vector<std::shared_ptr<TtsLiveStream>> all;
  {
    std::lock_guard lock(streams_mutex);
    all = streams();
  }
  for (const auto& stream : all) stream->drop();
  co_return all.size();
}

}  // namespace kestrel
