#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell_window.h"
#include "shell/gtk/gtk_toolkit.h"

namespace korvane::shell {
namespace {

// The open panel as GtkFileChooserNative: the desktop's file dialog where there is one, GTK's
// own otherwise. Each dialog holds itself and its completion until it answers. Main thread
// only.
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
  static std::vector<std::string> chosenFiles(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GListModel* files = gtk_file_chooser_get_files(chooser);
    const guint count = g_list_model_get_n_items(files);
    for (guint i = 0; i < count; ++i) {
      auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
      // Only local files can be handed to the page.
      if (char* path = g_file_get_path(file)) {
        paths.emplace_back(path);
        g_free(path);
      }
      g_object_unref(file);
    }
    g_object_unref(files);
    return paths;
  }

  static void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    auto completion = std::exchange(*static_cast<Completion*>(data), nullptr);
    if (completion) {
      if (response == GTK_RESPONSE_ACCEPT) {
        completion(ModalResponse::ok, chosenFiles(GTK_FILE_CHOOSER(dialog)));
      } else {
        completion(ModalResponse::cancel, {});
      }
    }
    g_object_unref(dialog);
  }
};

}  // namespace

std::unique_ptr<OpenPanel> makeGtkOpenPanel() { return std::make_unique<GtkOpenPanel>(); }

}  // namespace korvane::shell
