// A thread's connections in one ring: counted in and out, closed when idle, evicted, woken.
#include "connection_list.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "application.hpp"
#include "request_reader.hpp"

namespace asio = boost::asio;

ConnectionList::ConnectionList(asio::any_io_executor executor, ConnectionCounts& counts,
                               HttpObserver* observer)
    : executor_(std::move(executor)),
      counts_(counts),
      observer_(observer),
      ring_{&ring_, &ring_, nullptr, {}} {}

// Closing only cancels a read: every member stays linked until its frame goes.
void ConnectionList::CloseIdle(bool spare_first) {
  for (Link* at = ring_.next; at != &ring_; at = at->next) {
    if (!(spare_first && at->reader->First())) at->reader->CloseIfIdle();
  }
}

// Members join at the end of the ring, so it runs oldest first.
// A newcomer's first bytes may still be on their way: it is not taken for idle until it has had a
// second to send them.
bool ConnectionList::EvictOne() {
  constexpr auto kFirstBytes = std::chrono::seconds(1);
  const auto fresh_since = std::chrono::steady_clock::now() - kFirstBytes;
  enum Pass { kIdle, kHeads, kFresh };
  for (const Pass pass : {kIdle, kHeads, kFresh}) {
    for (Link* at = ring_.next; at != &ring_; at = at->next) {
      const bool fresh = at->reader->First() && at->accepted > fresh_since;
      if ((pass == kIdle && fresh) || (pass == kFresh && !fresh)) continue;
      if (!at->reader->Evict(pass == kHeads)) continue;
      SocketClosed();
      return true;
    }
  }
  return false;
}

// Many cuts in a row wake the thread once.
void ConnectionList::WakeCut() {
  if (cut_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(executor_, [this] {
    cut_posted_.store(false, std::memory_order_release);
    for (Link* at = ring_.next; at != &ring_; at = at->next) at->reader->CancelIfCut();
  });
}

void ConnectionList::SocketClosed() {
  if (observer_) observer_->ConnectionClosed();
  counts_.open.fetch_sub(1, std::memory_order_release);
}

void ConnectionList::RequestDropped() {
  counts_.cut.fetch_add(1, std::memory_order_relaxed);
}

ConnectionList::Member::Member(ConnectionList& list, RequestReader& reader)
    : list_(list), link_{list.ring_.prev, &list.ring_, &reader, std::chrono::steady_clock::now()} {
  link_.prev->next = &link_;
  list.ring_.prev = &link_;
  list.counts_.serving.fetch_add(1, std::memory_order_relaxed);
  list.counts_.open.fetch_add(1, std::memory_order_relaxed);
  if (list.observer_) list.observer_->ConnectionOpened();
}

// The socket closes after the member goes, unless it closed early and was counted out then.
ConnectionList::Member::~Member() {
  link_.prev->next = link_.next;
  link_.next->prev = link_.prev;
  if (link_.reader->SocketOpen()) list_.SocketClosed();
  list_.counts_.serving.fetch_sub(1, std::memory_order_release);
}
