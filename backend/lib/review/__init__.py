"""Reviewing a ticket's branch: what it changes against its base, and merging it there.

``branches`` knows how git is run for a review and which branch a ticket's branch is
measured against; ``diff`` reads the changes; ``merge`` lands them in the user's
repository. Nothing here takes text from a request: every git argument is fixed or
comes from the ticket the worker recorded, checked before use.
"""
