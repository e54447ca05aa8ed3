/*
 * Runs tasks once after a delay on GLib's main loop. Each pending task lives in a map under its
 * source id until it fires or the timer is destroyed.
 */
#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// One-shot tasks as GLib one-shot timeouts on the default main context. Tasks still pending
// when the timer goes are dropped. Main thread only.
class GLibMainLoopTimer final : public MainLoopTimer {
 public:
  GLibMainLoopTimer() = default;
  ~GLibMainLoopTimer() override {
    for (auto& [source, entry] : pending_) g_source_remove(source);
  }
  GLibMainLoopTimer(const GLibMainLoopTimer&) = delete;
  GLibMainLoopTimer& operator=(const GLibMainLoopTimer&) = delete;

  void runAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto entry = std::make_unique<Entry>(Entry{this, std::move(task), 0});
    Entry* raw = entry.get();
    // GLib holds the bare pointer, which stays valid when the unique_ptr moves into the map. The
    // timeout cannot fire before that, as both happen on the main thread.
    raw->source =
        g_timeout_add_once(static_cast<guint>(delay.count()), &GLibMainLoopTimer::fire, raw);
    pending_.emplace(raw->source, std::move(entry));
  }

 private:
  struct Entry {
    GLibMainLoopTimer* timer;
    std::function<void()> task;
    guint source;
  };

  static void fire(gpointer data) {
    auto* raw = static_cast<Entry*>(data);
    auto& pending = raw->timer->pending_;
    const auto found = pending.find(raw->source);
    // The entry leaves the map before its task runs, so the task may schedule another or even
    // destroy the timer.
    std::unique_ptr<Entry> entry = std::move(found->second);
    pending.erase(found);
    entry->task();
  }

  std::map<guint, std::unique_ptr<Entry>> pending_;
};

}  // namespace

std::unique_ptr<MainLoopTimer> makeGLibMainLoopTimer() {
  return std::make_unique<GLibMainLoopTimer>();
}

}  // namespace korvane::shell
