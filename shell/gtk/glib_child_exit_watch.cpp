#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// Watches child processes through pidfds on the default main context: a pidfd becomes readable
// when its process ends, without taking SIGCHLD from GLib, which waits for its own children.
// Watches still pending when it goes are dropped. Main thread only.
class GLibChildExitWatch final : public ChildExitWatch {
 public:
  GLibChildExitWatch() = default;
  ~GLibChildExitWatch() override {
    for (guint source : pending_) g_source_remove(source);
  }
  GLibChildExitWatch(const GLibChildExitWatch&) = delete;
  GLibChildExitWatch& operator=(const GLibChildExitWatch&) = delete;

  void watch(pid_t child, std::function<void()> ended) override {
    // Called directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    // Before Linux 5.3 there are no pidfds, and the child is collected later.
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (descriptor < 0) return;
    auto* entry = new Entry{this, std::move(ended), descriptor, 0};
    entry->source =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, descriptor, G_IO_IN, &GLibChildExitWatch::fire,
                           entry, &GLibChildExitWatch::release);
    pending_.insert(entry->source);
  }

 private:
  struct Entry {
    GLibChildExitWatch* watch;
    std::function<void()> ended;
    int descriptor;
    guint source;
  };

  static gboolean fire(gint, GIOCondition, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->watch->pending_.erase(entry->source);
    auto ended = std::move(entry->ended);
    ended();
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    close(entry->descriptor);
    delete entry;
  }

  std::set<guint> pending_;
};

}  // namespace

std::unique_ptr<ChildExitWatch> makeGLibChildExitWatch() {
  return std::make_unique<GLibChildExitWatch>();
}

}  // namespace korvane::shell
