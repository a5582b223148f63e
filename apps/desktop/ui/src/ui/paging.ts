// Paged lists: which page still has rows once the total is known.

/** The last page that holds rows for `total` items (page 1 when there are none). */
export function lastPage(total: number, pageSize: number): number {
  if (!(total > 0) || !(pageSize > 0)) return 1;
  return Math.ceil(total / pageSize);
}
