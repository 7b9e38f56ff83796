// The upload dialog the Library opens for a clip.
export { UploadDialog, type UploadDialogProps } from "../upload/UploadDialog";
