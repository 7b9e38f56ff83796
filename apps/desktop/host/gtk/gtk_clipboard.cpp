/*
 * Puts a text or a file on the GTK clipboard. A text is handed over at once, while a file becomes
 * a FileOffer with its forms made in advance, which GTK keeps until the clipboard changes hands.
 * When a program asks for a target, GTK calls get_file with the number registered for that target,
 * and this number picks the form to send; clear_file frees the offer at the end.
 */
#include "apps/desktop/host/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include "core/platform/desktop_handoff.hpp"

namespace zavo::shell {

namespace {

enum Target : guint { kUriList = 1, kGnomeCopiedFiles = 2, kText = 3 };

struct FileOffer {
  std::string uri_list;
  std::string gnome;
  std::string text;
};

void get_file(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* offer = static_cast<const FileOffer*>(data);
  const std::string* bytes = nullptr;
  switch (info) {
    case kUriList:
      bytes = &offer->uri_list;
      break;
    case kGnomeCopiedFiles:
      bytes = &offer->gnome;
      break;
    default:
      // The text targets differ in encoding, so GTK converts the path to the one asked for;
      // setting the raw bytes as below would skip that.
      gtk_selection_data_set_text(selection, offer->text.c_str(), static_cast<gint>(offer->text.size()));
      return;
  }
  // The 8 is the size of one unit in bits, which marks the data as plain bytes, and the requested
  // target is given back as the data's type.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes->data()), static_cast<gint>(bytes->size()));
}

void clear_file(GtkClipboard*, gpointer data) { delete static_cast<FileOffer*>(data); }

}  // namespace

std::string uri_list_text(const std::filesystem::path& file) { return platform::file_uri(file) + "\r\n"; }

// The first line names the operation, and the URI follows with no line end, unlike in the URI
// list.
std::string gnome_copied_files_text(const std::filesystem::path& file) {
  return "copy\n" + platform::file_uri(file);
}

Result<ClipboardAnswer> gtk_set_clipboard(const ClipboardOffer& offer) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail(CoreError::invalid("there is no clipboard on this display"));
  if (offer.kind == ClipboardOffer::Kind::Text) {
    gtk_clipboard_set_text(clipboard, offer.text.c_str(), static_cast<gint>(offer.text.size()));
    // A null list lets a clipboard manager store every form of the text.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return ClipboardAnswer::Done;
  }

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
  gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles);
  gtk_target_list_add_text_targets(list, kText);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  // On success GTK owns this object and frees it through clear_file, so it must not be touched or
  // deleted here afterwards.
  auto* data = new FileOffer{uri_list_text(offer.file), gnome_copied_files_text(offer.file), offer.file.string()};
  const gboolean owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), get_file,
                                                     clear_file, data);
  if (!owned) {
    delete data;  // GTK took no callbacks
    gtk_target_table_free(targets, count);
    return fail(CoreError::invalid("the display did not let the program own the clipboard"));
  }
  // This applies to the clipboard's present owner, so it has to follow the call that took
  // ownership.
  gtk_clipboard_set_can_store(clipboard, targets, count);
  gtk_target_table_free(targets, count);
  return ClipboardAnswer::Done;
}

}  // namespace zavo::shell
