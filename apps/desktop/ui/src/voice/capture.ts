// The one place the voice screen gets its microphone capture from.
export { openCapture } from "./captureStandIn";
export type { CaptureCallbacks, CaptureHandle, CaptureOptions } from "./captureStandIn";
