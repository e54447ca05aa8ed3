#include <glib.h>

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// One-shot tasks as GLib timeout sources on the default main context. Tasks still pending when
// the timer goes are dropped. Main thread only.
class GLibMainLoopTimer final : public MainLoopTimer {
 public:
  ~GLibMainLoopTimer() override {
    for (guint source : pending_) g_source_remove(source);
  }

  void runAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto* entry = new Entry{this, std::move(task), 0};
    entry->source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                           &GLibMainLoopTimer::fire, entry, &GLibMainLoopTimer::release);
    pending_.insert(entry->source);
  }

 private:
  struct Entry {
    GLibMainLoopTimer* timer;
    std::function<void()> task;
    guint source;
  };

  static gboolean fire(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->timer->pending_.erase(entry->source);
    auto task = std::move(entry->task);
    task();
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<Entry*>(data); }

  std::set<guint> pending_;
};

}  // namespace

std::unique_ptr<MainLoopTimer> makeGLibMainLoopTimer() {
  return std::make_unique<GLibMainLoopTimer>();
}

}  // namespace korvane::shell
