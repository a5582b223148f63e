// The shell's process interface for pages. It is loaded on demand by the
// restart action only, so the main bundle never carries it.

/** Asks the shell to relaunch the application. Rejects outside the shell. */
export async function relaunch(): Promise<void> {
  const shell = window.__BRINDLE_SHELL__;
  if (!shell || typeof shell.invoke !== "function") {
    throw new Error("not running inside the Brindle application");
  }
  await shell.invoke("process.relaunch");
}
