// Deleting a ticket, wherever it is offered (the backlog, the drawer).

export const DELETE_CONFIRM =
  "Removes the ticket, its comments, runs, and worktree. The branch survives.";
export const DELETE_REFUSED = "Being worked on — cancel it first";
