// The sections of the Settings view that store the settings' targets themselves (never the view's
// draft): the clip-server account and the other upload targets.
export { ServerSection } from "./ServerSection";
export { TargetsSection } from "./TargetsSection";
