// The backend's voice and logging settings as the settings screen offers
// them: each card's options with their labels and hints, the sub-choices that
// apply under one option, and the text that confirms a save.

export interface Choice {
  value: string;
  label: string;
  hint?: string;
}

export interface SubChoice {
  key: string;
  heading: string;
  help: string;
  options: Choice[];
}

export interface Option extends Choice {
  /** A list that applies only while this option is picked. */
  sub?: SubChoice;
  /** Something else shown under this option while it is picked. */
  extra?: "openai-key" | "silero-note";
}

export interface SettingCard {
  key: string;
  title: string;
  note: string;
  options: Option[];
  confirm: (label: string) => string;
  /** Only the local device may change it: a paired device sees it and cannot pick. */
  localOnly?: boolean;
}

/** The note of a local-only card on a paired device. */
export const LOCAL_ONLY_NOTE = "Only the computer running Brindle can change this.";

const SAVED = "Saved as soon as you pick.";

const WHISPER_MODEL: SubChoice = {
  key: "whisper_model",
  heading: "Whisper model",
  help: "Bigger models hear you better and take longer to answer; the first utterance after a change waits for the new model to load, and downloads it if this machine has never used it.",
  options: [
    { value: "tiny", label: "tiny", hint: "fastest, least accurate" },
    { value: "base", label: "base" },
    { value: "small", label: "small", hint: "the default" },
    { value: "medium", label: "medium" },
    { value: "large-v3", label: "large-v3", hint: "slowest, most accurate" },
  ],
};

const PIPER_VOICE: SubChoice = {
  key: "piper_voice",
  heading: "Piper voice",
  help: "The first reply after a change waits for the voice to load, and downloads it if this machine has never used it — tens of megabytes, once, then never again.",
  options: [
    { value: "en_US-amy-low", label: "Amy (low)", hint: "US, smallest and fastest" },
    { value: "en_US-amy-medium", label: "Amy", hint: "US" },
    { value: "en_US-lessac-medium", label: "Lessac", hint: "US, the default" },
    { value: "en_GB-alan-medium", label: "Alan", hint: "British" },
    { value: "en_US-ryan-high", label: "Ryan (high)", hint: "US, largest and slowest" },
  ],
};

const VAD_MODE: SubChoice = {
  key: "vad_mode",
  heading: "Aggressiveness",
  help: "More aggressive means a sound has to look more like speech to start a turn: fewer turns begun by a passing car, and a slightly better chance of losing a word said quietly.",
  options: [
    { value: "quality", label: "Least aggressive", hint: "misses least, triggers most" },
    { value: "low-bitrate", label: "Somewhat aggressive" },
    { value: "aggressive", label: "Aggressive", hint: "the default" },
    {
      value: "very-aggressive",
      label: "Very aggressive",
      hint: "best in traffic, may drop a quiet word",
    },
  ],
};

const SILERO_THRESHOLD: SubChoice = {
  key: "silero_threshold",
  heading: "Speech threshold",
  help: "Stricter means a sound has to look more like a voice to start a turn: fewer turns begun by traffic, and a slightly better chance of losing a word said quietly.",
  options: [
    { value: "0.3", label: "Least strict", hint: "misses least, triggers most" },
    { value: "0.5", label: "Balanced", hint: "the default, and silero's own" },
    { value: "0.7", label: "Strict" },
    { value: "0.9", label: "Very strict", hint: "best in traffic, may drop a quiet word" },
  ],
};

/**
 * What the agent may do: local-device only, like every setting that changes
 * what runs on this computer (a paired device's save is refused with 403).
 */
export const AGENT_CARD: SettingCard = {
  key: "agent_permissions",
  title: "What the agent may do",
  note: "Saved as soon as you pick — applied from the next run. Only this computer can change it.",
  localOnly: true,
  confirm: (label) => `the agent may: ${label.toLowerCase()}`,
  options: [
    {
      value: "edits",
      label: "Edit files only",
      hint: "it cannot run commands, so it cannot test its work",
    },
    {
      value: "sandbox",
      label: "Run commands in a sandbox",
      hint: "the default — tests, builds and git in its worktree; your keys and Brindle's tokens stay out of reach",
    },
    {
      value: "everything",
      label: "Everything, no sandbox",
      hint: "any command, as you, with access to everything you have",
    },
  ],
};

export const SETTING_CARDS: SettingCard[] = [
  AGENT_CARD,
  {
    key: "stt_engine",
    title: "Speech to text (STT)",
    note: SAVED,
    confirm: (label) => `transcribing with ${label}`,
    options: [
      {
        value: "whisper",
        label: "Local Whisper",
        hint: "on this computer — the audio never leaves it",
        sub: WHISPER_MODEL,
      },
      {
        value: "openai",
        label: "OpenAI Whisper (API)",
        hint: "hosted — what you say is uploaded",
        extra: "openai-key",
      },
    ],
  },
  {
    key: "tts_engine",
    title: "Text to speech (TTS)",
    note: SAVED,
    confirm: (label) => `replies spoken by ${label}`,
    options: [
      { value: "browser", label: "Browser voice", hint: "this device's own — instant, robotic" },
      {
        value: "local",
        label: "Local TTS",
        hint: "piper, on the machine running the API",
        sub: PIPER_VOICE,
      },
    ],
  },
  {
    key: "vad_engine",
    title: "Voice activity detection (VAD)",
    note: "Saved as soon as you pick — applied on the next voice session.",
    confirm: (label) => `speech heard by ${label}`,
    options: [
      {
        value: "energy",
        label: "Energy threshold",
        hint: "loudness — the default, and fine indoors",
      },
      {
        value: "webrtc",
        label: "WebRTC VAD",
        hint: "Google's, and better in noise",
        sub: VAD_MODE,
      },
      {
        value: "silero",
        label: "Silero VAD",
        hint: "a neural one — best in noise, and downloads a model",
        sub: SILERO_THRESHOLD,
        extra: "silero-note",
      },
    ],
  },
  {
    key: "voice_wake_lock",
    title: "Screen",
    note: SAVED,
    confirm: (label) => label.toLowerCase(),
    options: [
      {
        value: "on",
        label: "Keep the screen on",
        hint: "the default — while a session is open, and no longer",
      },
      { value: "off", label: "Let the screen sleep", hint: "for an app that already keeps it on" },
    ],
  },
  {
    key: "log_level",
    title: "Console logging",
    note: SAVED,
    confirm: (label) => `console ${label.toLowerCase()}`,
    options: [
      { value: "error", label: "Errors only", hint: "something was asked for and did not happen" },
      { value: "warn", label: "Warnings", hint: "and the failures the page carried on from" },
      {
        value: "info",
        label: "Milestones",
        hint: "the default — and what opened, started or connected",
      },
      {
        value: "debug",
        label: "Verbose",
        hint: "and every VAD decision and frame, per turn and per chunk",
      },
    ],
  },
];

/** The confirmation of a sub-choice: "{heading}: {label}". */
export const subConfirm = (sub: SubChoice) => (label: string) => `${sub.heading}: ${label}`;
