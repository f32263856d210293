// velkproc/threads.h: the threads of a stage that runs on several. A stage
// splits its work into parts whose writes never meet, and each part's
// result is what the one-thread stage makes there, so the output is the
// same for every thread count. Threads live only for the call that starts
// them; one thread (the default) starts none.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "velkproc/internal.h"

// The most threads a run takes (the setting's upper bound).
constexpr int kMostThreads = 64;

// Runs part(k) for every k in [0, parts), on at most `threads` threads, the
// caller's among them, and returns when every part is done. Parts are taken
// in turn as threads come free. A thread that cannot be started leaves its
// parts to the others, so the work is always done. part must not throw.
template <class Part>
void run_parts(int threads, int64_t parts, Part part) {
  if (threads > kMostThreads) threads = kMostThreads;
  if (threads > parts) threads = int(parts);
  if (threads <= 1) {
    for (int64_t k = 0; k < parts; k++) part(k);
    return;
  }
  std::atomic<int64_t> next{0};
  auto work = [&]() {
    for (int64_t k = next.fetch_add(1); k < parts; k = next.fetch_add(1)) part(k);
  };
  std::thread helpers[kMostThreads];
  int started = 0;
  for (; started < threads - 1; started++) {
    // Thread creation reports failure by throwing; nothing else here throws.
    try {
      helpers[started] = std::thread(work);
    } catch (...) {
      break;
    }
  }
  work();
  for (int t = 0; t < started; t++) helpers[t].join();
}

// Where part k of `parts` nearly equal parts of [0, count) begins (part
// parts begins at count). count * parts stays far inside 64 bits: counts
// are of pixels or couples, parts a few per thread.
inline int64_t part_begin(int64_t count, int64_t parts, int64_t k) { return count * k / parts; }

// The poll of a stage on threads: only the caller's thread asks the stage's
// own poll (its callback belongs to the caller); the other threads' polls
// say stop once it has. Made on the caller's thread.
class threadPolls {
 public:
  explicit threadPolls(workPoll* poll) : poll_(poll), caller_(std::this_thread::get_id()) {}
  // A poll for the thread that calls this. With first_step, a part's poll
  // asks at its first step of that much work (so that the caller's thread
  // asks at the start of every part it takes), then at the usual rate.
  workPoll mine(uint64_t first_step = 0) {
    workPoll p;
    p.go_on = go_on;
    p.user = this;
    if (first_step > 0) p.work = kPollWork - std::min<uint64_t>(kPollWork, first_step);
    return p;
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // Asks the stage's poll now, from the caller's thread, which the other
  // threads may leave without a part: a stage that asks this before its
  // threads start is asked at least once. false once stopped.
  bool ask() { return go_on(this); }
  // After the threads: the stage's poll says whether it stopped.
  void finish() {
    if (stopped() && poll_ != nullptr) poll_->stopped = true;
  }

 private:
  static bool go_on(void* self) {
    threadPolls& t = *static_cast<threadPolls*>(self);
    if (t.poll_ != nullptr && std::this_thread::get_id() == t.caller_ && !t.stopped() &&
        !t.poll_->go_on(t.poll_->user))
      t.stop_.store(true, std::memory_order_relaxed);
    return !t.stopped();
  }
  workPoll* poll_;
  std::thread::id caller_;
  std::atomic<bool> stop_{false};
};
