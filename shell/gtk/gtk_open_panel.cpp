#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell_window.h"
#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// Local paths of the files in `files`: only local files can be handed to the page.
std::vector<std::string> localPaths(GListModel* files) {
  std::vector<std::string> paths;
  const guint count = g_list_model_get_n_items(files);
  for (guint i = 0; i < count; ++i) {
    auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
    if (char* path = g_file_get_path(file)) {
      paths.emplace_back(path);
      g_free(path);
    }
    g_object_unref(file);
  }
  return paths;
}

#if GTK_CHECK_VERSION(4, 10, 0)

// The open panel as GtkFileDialog: the desktop's file dialog through its portal where there is
// one, GTK's own otherwise. Each dialog's completion is held until it answers. GtkFileDialog
// opens files only, never folders. Main thread only.
class GtkOpenPanel final : public OpenPanel {
 public:
  void beginSheetModalForWindow(Window& window, const OpenPanelOptions& options,
                                Completion completion) override {
    GtkWindow* parent = static_cast<GtkShellWindow&>(window).gtkWindow();
    GtkFileDialog* dialog = gtk_file_dialog_new();
    gtk_file_dialog_set_modal(dialog, TRUE);
    auto* pending = new Completion(std::move(completion));
    if (options.allowsMultipleSelection) {
      gtk_file_dialog_open_multiple(dialog, parent, nullptr, &GtkOpenPanel::onMultiple, pending);
    } else {
      gtk_file_dialog_open(dialog, parent, nullptr, &GtkOpenPanel::onSingle, pending);
    }
    g_object_unref(dialog);
  }

 private:
  static void onSingle(GObject* dialog, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
    GFile* file = gtk_file_dialog_open_finish(GTK_FILE_DIALOG(dialog), result, nullptr);
    if (file == nullptr) {
      (*completion)(ModalResponse::cancel, {});
      return;
    }
    GListStore* files = g_list_store_new(G_TYPE_FILE);
    g_list_store_append(files, file);
    (*completion)(ModalResponse::ok, localPaths(G_LIST_MODEL(files)));
    g_object_unref(files);
    g_object_unref(file);
  }

  static void onMultiple(GObject* dialog, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
    GListModel* files =
        gtk_file_dialog_open_multiple_finish(GTK_FILE_DIALOG(dialog), result, nullptr);
    if (files == nullptr) {
      (*completion)(ModalResponse::cancel, {});
      return;
    }
    (*completion)(ModalResponse::ok, localPaths(files));
    g_object_unref(files);
  }
};

#else

// The open panel as GtkFileChooserNative (GTK before 4.10, which has no GtkFileDialog): the
// desktop's file dialog where there is one, GTK's own otherwise. Each dialog holds itself and its
// completion until it answers. Main thread only.
class GtkOpenPanel final : public OpenPanel {
 public:
  void beginSheetModalForWindow(Window& window, const OpenPanelOptions& options,
                                Completion completion) override {
    GtkWindow* parent = static_cast<GtkShellWindow&>(window).gtkWindow();
    // GTK offers files or folders, never both in one dialog.
    const GtkFileChooserAction action = options.canChooseFiles
                                            ? GTK_FILE_CHOOSER_ACTION_OPEN
                                            : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.allowsMultipleSelection);
    auto* pending = new Completion(std::move(completion));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(onResponse), pending,
        [](gpointer data, GClosure*) { delete static_cast<Completion*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  static void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    auto completion = std::exchange(*static_cast<Completion*>(data), nullptr);
    if (completion) {
      if (response == GTK_RESPONSE_ACCEPT) {
        GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        completion(ModalResponse::ok, localPaths(files));
        g_object_unref(files);
      } else {
        completion(ModalResponse::cancel, {});
      }
    }
    g_object_unref(dialog);
  }
};

#endif

}  // namespace

std::unique_ptr<OpenPanel> makeGtkOpenPanel() { return std::make_unique<GtkOpenPanel>(); }

}  // namespace korvane::shell
