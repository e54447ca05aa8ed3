#include <glib.h>

#include <functional>
#include <memory>
#include <utility>

#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// GLib's child watches on a main context of their own, run by a thread of their own: GLib
// collects each watched child the moment it ends, by its id only (never a process it was not
// asked to watch, such as WebKit's helpers), even while the main thread is blocked waiting for
// the server; the main thread then hears of it on the default main context. Created, used and
// destroyed on the main thread; its thread only runs GLib's sources and posts to the main loop.
class GLibChildExitWatch final : public ChildExitWatch {
 public:
  GLibChildExitWatch()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        thread_(g_thread_new("child-exits", &GLibChildExitWatch::run, loop_)) {}

  ~GLibChildExitWatch() override {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    g_thread_join(thread_);
    g_main_loop_unref(loop_);
    // Drops the watches still pending; their children are no longer collected.
    g_main_context_unref(context_);
  }
  GLibChildExitWatch(const GLibChildExitWatch&) = delete;
  GLibChildExitWatch& operator=(const GLibChildExitWatch&) = delete;

  void watch(pid_t child, std::function<void(pid_t)> collected) override {
    GSource* source = g_child_watch_source_new(child);
    g_source_set_callback(source, G_SOURCE_FUNC(&GLibChildExitWatch::ended),
                          new std::function<void(pid_t)>(std::move(collected)), [](gpointer data) {
                            delete static_cast<std::function<void(pid_t)>*>(data);
                          });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  static gpointer run(gpointer loop) {
    GMainContext* context = g_main_loop_get_context(static_cast<GMainLoop*>(loop));
    g_main_context_push_thread_default(context);
    g_main_loop_run(static_cast<GMainLoop*>(loop));
    g_main_context_pop_thread_default(context);
    return nullptr;
  }

  // On the watch's thread, once GLib has collected the child's exit.
  static void ended(GPid child, gint, gpointer data) {
    struct Report {
      std::function<void(pid_t)> collected;
      pid_t child;
    };
    auto* report = new Report{*static_cast<std::function<void(pid_t)>*>(data), child};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer pending) {
          auto* r = static_cast<Report*>(pending);
          r->collected(r->child);
          return G_SOURCE_REMOVE;
        },
        report, [](gpointer pending) { delete static_cast<Report*>(pending); });
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GThread* thread_;
};

}  // namespace

std::unique_ptr<ChildExitWatch> makeGLibChildExitWatch() {
  return std::make_unique<GLibChildExitWatch>();
}

}  // namespace korvane::shell
