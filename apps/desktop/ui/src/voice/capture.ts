// The one place the voice screen gets its microphone capture from.
export { captureOptionsFromSettings, openCapture } from "./capture/capture";
export type { CaptureCallbacks, CaptureHandle, CaptureOptions } from "./capture/capture";
