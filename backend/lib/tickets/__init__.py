"""Tickets: the rules every client is held to, request validation, search and the store.

The modules below split along those seams (``rules``, ``validation``, ``search``,
``store``, with ``shapes`` for how a ticket reads); this package names what callers use,
so that ``from backend.lib import tickets`` is all a route or a tool needs.
"""

from backend.lib.runs.cancel import CANCELLABLE
from backend.lib.tickets.rules import (BEING_WORKED_ON, FINISHED_FOR_DEPENDENTS, HAND_MOVES, SESSION_HELD,
                                       STATUS_LABELS, check_move)
from backend.lib.tickets.search import (SEARCH_DEFAULT_LIMIT, SEARCH_MAX_LIMIT, SEARCH_ORDERS, search,
                                        tag_counts)
from backend.lib.tickets.store import (LIST_LIMIT_PER_STATUS, add_comment, cancel_ticket, create_ticket,
                                       delete_ticket, get_ticket, insert_comment, list_tickets, patch_ticket,
                                       set_dependencies)
from backend.lib.tickets.validation import (COMMENT_MAX, INSTRUCTIONS_MAX, PRIORITIES, TAG_MAX,
                                            TAGS_PER_TICKET_MAX, TITLE_MAX, TYPES, normalise_tags)

__all__ = [
    "BEING_WORKED_ON", "CANCELLABLE", "COMMENT_MAX", "FINISHED_FOR_DEPENDENTS", "HAND_MOVES",
    "INSTRUCTIONS_MAX", "LIST_LIMIT_PER_STATUS", "PRIORITIES", "SEARCH_DEFAULT_LIMIT", "SEARCH_MAX_LIMIT",
    "SEARCH_ORDERS", "SESSION_HELD", "STATUS_LABELS", "TAG_MAX", "TAGS_PER_TICKET_MAX", "TITLE_MAX", "TYPES",
    "add_comment", "cancel_ticket", "check_move", "create_ticket", "delete_ticket", "get_ticket",
    "insert_comment", "list_tickets", "normalise_tags", "patch_ticket", "search", "set_dependencies",
    "tag_counts",
]
