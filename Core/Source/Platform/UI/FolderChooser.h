// The system's folder chooser: one folder, files not choosable, new folders may be made, a start
// folder and a prompt (the confirming button's title).
//
// With the GTK backend it is a GtkFileChooserDialog run modally over the parent window; the main run
// loop keeps serving its other work meanwhile. Tests script the answer; without the screen and a
// script the chooser answers a cancel.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace Kestrune::UI {

class Backend;
class Window;

struct FolderChooserRequest {
  Window* parent = nullptr;   // may be null
  std::string startFolder;    // native path; empty: the chooser's own default
  std::string prompt;         // the confirming button's title; empty: the toolkit's own
  std::string title;          // the chooser window's title; empty: the toolkit's own
  bool allowCreate = true;
};

// Runs the chooser; true with the folder's native path when the user confirmed one. Main thread.
bool ChooseFolder(Backend& backend, const FolderChooserRequest& request, std::string* chosen);

// Answers every later ChooseFolder in place of the chooser (null restores it). Tests.
using FolderChooserScript = std::function<bool(const FolderChooserRequest& request, std::string* chosen)>;
void SetFolderChooserScriptForTesting(FolderChooserScript script);
// Called with the GTK dialog once it is shown, before its modal loop runs (null: nothing). Tests
// answer it through GTK's own calls.
void SetFolderChooserShownObserverForTesting(std::function<void(GtkWidget* dialog)> observer);

}  // namespace Kestrune::UI
