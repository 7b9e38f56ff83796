// The GTK clipboard (CLIPBOARD selection) as the shell's clipboard operation.
//
// A file is offered as text/uri-list ("file://…" percent-encoded, "\r\n"
// line end), x-special/gnome-copied-files ("copy\nfile://…") and the text
// targets (UTF8_STRING and its kin: the path); a text as the text targets.
// The offer is also marked as storable, so a clipboard manager can keep it
// after the program has gone. GTK cannot tell that another program holds the
// clipboard: taking ownership either succeeds (Done) or fails.
//
// Threads: the GTK main thread, after gtk_init.
#pragma once

#include <string>

#include "apps/desktop/host/shell/shell.hpp"

namespace zavo::shell {

Result<ClipboardAnswer> gtk_set_clipboard(const ClipboardOffer& offer);

// The data of each target of a file offer.
std::string uri_list_text(const std::filesystem::path& file);
std::string gnome_copied_files_text(const std::filesystem::path& file);

}  // namespace zavo::shell
