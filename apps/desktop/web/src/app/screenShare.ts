// The desktop's screen-sharing dialog as the page speaks of it. The engine warns with the dialog's
// text when the dialog shows; once capture runs the desktop has shared the screens and that
// warning is done. Where the desktop remembers the choice, capture of those screens starts with
// no dialog.

/** The engine's warning when the desktop shows its dialog, and the note while it would. */
export const SCREEN_SHARE_DIALOG = "Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice.";

/** The note while the desktop remembers the choice for the screens to be captured. */
export const SCREEN_SHARE_REMEMBERED =
  "Your desktop remembers which screen Zavo may record, so it does not ask again. Its own settings can take that choice back.";
