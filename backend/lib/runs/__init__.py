"""Runs: the worker's attempts at tickets, their logs, and stopping them."""
