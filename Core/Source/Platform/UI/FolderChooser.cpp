/*
 * Asks for one folder and blocks until there is an answer, from a test's script when one is set,
 * else from a modal GTK dialog. Script and observer are globals without a lock that stay set
 * between calls, so the setters and the chooser belong on one thread.
 */
#include "Platform/UI/FolderChooser.h"

#include <gtk/gtk.h>

#include "Platform/UI/GtkBackend.h"

namespace Kestrune::UI {

namespace {

// Main thread only.
FolderChooserScript gScript;
std::function<void(GtkWidget*)> gShownObserver;

struct ShownCall {
  GtkWidget* dialog;
};

// Looks the observer up when the idle call runs, so one cleared meanwhile is skipped while the
// record is still freed.
gboolean CallObserver(gpointer data) {
  ShownCall* call = static_cast<ShownCall*>(data);
  if (gShownObserver) gShownObserver(call->dialog);
  delete call;
  return G_SOURCE_REMOVE;
}

}  // namespace

void SetFolderChooserScriptForTesting(FolderChooserScript script) { gScript = std::move(script); }

void SetFolderChooserShownObserverForTesting(std::function<void(GtkWidget* dialog)> observer) {
  gShownObserver = std::move(observer);
}

bool ChooseFolder(Backend& backend, const FolderChooserRequest& request, std::string* chosen) {
  if (gScript) return gScript(request, chosen);
  GtkBackend* gtk = dynamic_cast<GtkBackend*>(&backend);
  if (gtk == nullptr || !IsGtkStarted()) return false;
  GtkWindow* parent = request.parent != nullptr ? gtk->GtkWindowOf(*request.parent) : nullptr;
  const char* accept = request.prompt.empty() ? "_Open" : request.prompt.c_str();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? nullptr : request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, request.allowCreate ? TRUE : FALSE);
  if (!request.startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Must be queued before gtk_dialog_run, which blocks: the loop inside it dispatches the call
  // once the dialog is shown.
  if (gShownObserver) g_idle_add(&CallObserver, new ShownCall{dialog});
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  bool confirmed = false;
  // Closing the window gives another response and counts as a cancel. An accept without a local
  // filename returns false too and leaves *chosen untouched.
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* folder = gtk_file_chooser_get_filename(chooser);
    if (folder != nullptr) {
      if (chosen != nullptr) *chosen = folder;
      confirmed = true;
      g_free(folder);
    }
  }
  gtk_widget_destroy(dialog);
  return confirmed;
}

}  // namespace Kestrune::UI
