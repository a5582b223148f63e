"""The voice assistant: history, audio, speech engines and the assistant itself."""
