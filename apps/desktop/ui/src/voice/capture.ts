// The one place the voice screen gets its microphone capture from.
export { captureOptionsFromSettings, openCapture } from "./capture/capture";
export type { CaptureCallbacks, CaptureHandle } from "./capture/capture";
