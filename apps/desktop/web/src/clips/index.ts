// Copying, exporting and sharing a clip: the pieces every view that shows clips builds on.
export * from "./copySizes";
export { useClipCopy, type ClipCopy, type Copying } from "./useClipCopy";
export { useServerLink, uploadProgressText, type ServerLink } from "./useServerLink";
export { clipMenuItems, type ClipMenuActions, type ClipMenuServerEntry } from "./clipMenuItems";
export { CopyMenu, placeCopyMenu, type CopyMenuProps, type CopyMenuServerEntry } from "./CopyMenu";
export { ExportDialog, exportChoices, preselectedChoice, startingCustomMb, type ExportDialogProps } from "./ExportDialog";
export { ClipSavedDialog, type ClipSavedDialogProps } from "./ClipSavedDialog";
export { openExternalLink } from "./openExternalLink";
