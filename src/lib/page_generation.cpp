#include "lib/page_generation.h"

#include <atomic>

namespace kestrel {
namespace {

// Sequentially consistent: a start registers, then reads this; the page-lost stop writes this,
// then reads the registries. One of the two always sees the other.
std::atomic<std::uint64_t> page_generation{0};

}  // namespace

void note_page_lost() { page_generation.fetch_add(1); }

PageTicket::PageTicket() : generation_(page_generation.load()) {}

bool PageTicket::page_lost() const { return page_generation.load() != generation_; }

}  // namespace kestrel
