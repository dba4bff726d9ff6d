// The process-wide watch of transfers: the program is single-threaded, and
// one request runs at a time.
#include <csignal>

#include "nimbra/wire.hpp"
#include "wire_transport.hpp"

namespace wire {
namespace {

const ProgressWatch* g_watch = nullptr;
bool g_thinking = false;
volatile std::sig_atomic_t g_stop = 0;

}  // namespace

void request_stop() { g_stop = 1; }
void clear_stop() { g_stop = 0; }
bool stop_requested() { return g_stop != 0; }

namespace transport {

const ProgressWatch* progress_watch() { return g_watch; }
void note_thinking() { g_thinking = true; }
bool thinking_noted() { return g_thinking; }

}  // namespace transport

WatchTransfers::WatchTransfers(ProgressWatch watch) : watch_(std::move(watch)), hidden_(g_watch) {
  g_watch = &watch_;
  g_thinking = false;
}

WatchTransfers::~WatchTransfers() { stop(); }

void WatchTransfers::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (g_watch == &watch_) g_watch = hidden_;
  g_thinking = false;
}

}  // namespace wire
