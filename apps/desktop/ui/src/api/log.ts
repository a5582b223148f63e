// The client log. Every record is printed to the browser console (above the
// threshold) and handed to one sink; the board installs a sink that streams
// the records to the backend, so a phone's problems can be read on the desktop.

export const LEVELS = ["error", "warn", "info", "debug"] as const;
export type LogLevel = (typeof LEVELS)[number];

export interface LogRecord {
  at: number;
  source: string;
  message: string;
  level: LogLevel;
  data?: Record<string, unknown>;
}

export type LogSink = (record: LogRecord) => void;

// Debug records are built and sent in every build; the console shows them
// all until someone lowers the threshold.
let threshold: LogLevel = "debug";
let sink: LogSink | null = null;

export function setLogLevel(level: string): void {
  if ((LEVELS as readonly string[]).includes(level)) threshold = level as LogLevel;
}

export function setLogSink(next: LogSink | null): void {
  sink = next;
}

function write(
  level: LogLevel,
  source: string,
  message: string,
  data?: Record<string, unknown>,
): void {
  const record: LogRecord = { at: Date.now(), source, message, level };
  if (data !== undefined) record.data = data;
  if (LEVELS.indexOf(level) <= LEVELS.indexOf(threshold)) {
    console[level](`[${source}] ${message}`, data ?? "");
  }
  if (sink) {
    try {
      sink(record);
    } catch {
      // A failing sink must never break the code that logs.
    }
  }
}

type LogCall = (source: string, message: string, data?: Record<string, unknown>) => void;

export const log: Record<LogLevel, LogCall> = {
  error: (source, message, data) => write("error", source, message, data),
  warn: (source, message, data) => write("warn", source, message, data),
  info: (source, message, data) => write("info", source, message, data),
  debug: (source, message, data) => write("debug", source, message, data),
};
