// The reference WebRTC detector's WebAssembly build ships without typings;
// fvadReference.ts describes the part it uses.
declare module "@echogarden/fvad-wasm" {
  const createFvad: () => Promise<unknown>;
  export default createFvad;
}
