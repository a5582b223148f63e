// Modules imported with "?worklet-source" are their bundled code as text.
declare module "*?worklet-source" {
  const source: string;
  export default source;
}
