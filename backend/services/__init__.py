"""Long-running processes of the backend, each runnable with ``python -m``."""
