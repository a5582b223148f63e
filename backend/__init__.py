"""Brindle's reference backend: the API, the worker and their shared store."""

__version__ = "0.1.0"
