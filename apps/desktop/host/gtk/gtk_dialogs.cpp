// The native file dialogs (GtkFileChooserNative), modal to the window "main"
// when it exists: `done` runs on the main loop with the chosen paths, or with
// none when the user cancelled.
#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

namespace {

// Lives on the heap from the showing of the dialog to its response, because run_dialog returns
// long before the user answers. It holds the reference that keeps the chooser alive in between.
struct DialogRun {
  GtkFileChooserNative* chooser;
  std::function<void(DialogResult)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  DialogResult chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it belong to the caller, so the names are freed one by one and
    // then the list.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      chosen.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  // The callback is moved out and the run freed before the call, so a callback that opens another
  // dialog finds this one already given up.
  auto done = std::move(run->done);
  g_object_unref(run->chooser);
  delete run;
  done(std::move(chosen));
}

void run_dialog(GtkWidget* parent, GtkFileChooserAction action, const DialogOptions& o,
                std::function<void(DialogResult)> done) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action,
      save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK does not allow several files in a save dialog, so `multiple` counts only when opening.
  gtk_file_chooser_set_select_multiple(fc, !save && o.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Take "/home/me/a.txt": if it is a directory, the dialog starts in it. When saving, it starts
  // in /home/me with the name a.txt filled in, whether or not the file exists. When opening, an
  // existing file is selected, and for a missing one only the folder /home/me is shown.
  if (o.default_path) {
    // With an error code these checks return false instead of throwing, so a path that cannot be
    // examined falls through to the later cases.
    std::error_code ec;
    const fs::path& p = *o.default_path;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else if (fs::exists(p, ec)) {
      gtk_file_chooser_set_filename(fc, p.c_str());
    } else if (p.has_parent_path()) {
      gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    }
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Patterns are case-sensitive, so "mp4" is added as "*.mp4" and as "*.MP4". The extension "*"
    // stands for every file and must not become "*.*", which would leave out names without a dot.
    for (const auto& ext : f.extensions) {
      const std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gchar* upper = g_ascii_strup(pattern.c_str(), -1);
      gtk_file_filter_add_pattern(filter, upper);
      g_free(upper);
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  auto* run = new DialogRun{chooser, std::move(done)};
  // The handler is connected before the dialog is shown, and it is what frees `run`.
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkShell::open_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  run_dialog(impl_->window,
             options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
             std::move(done));
}

void GtkShell::save_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  run_dialog(impl_->window, GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(done));
}

}  // namespace zavo::shell
