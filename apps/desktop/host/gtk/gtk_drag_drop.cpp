// Files dragged onto the window: the toolkit's drag signals of a drag that
// offers files (text/uri-list) go to the shell's DragTracker, which sends the
// page "shell://drag-drop"; any other drag is left to the web view.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

bool offers_files(GdkDragContext* context) {
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    const bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

void ask_for_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_files(context)) return FALSE;  // the web view handles other drags
  if (impl->drag.motion(x, y)) ask_for_paths(widget, context, time);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean leave_later(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->leave_source = 0;
  impl->drag.leave_settled();
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->drag.active()) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A leave comes right before each drop: settle it once the drop had its say.
  if (impl->drag.leave() && !impl->leave_source) impl->leave_source = g_idle_add(leave_later, impl);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_files(context)) return FALSE;
  impl->drag.drop(x, y);
  ask_for_paths(widget, context, time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_files(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  const bool dropped = impl->drag.active();
  impl->drag.paths(std::move(paths));
  if (dropped && !impl->drag.active()) gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

void GtkShell::Impl::connect_drag_drop() {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

}  // namespace zavo::shell
