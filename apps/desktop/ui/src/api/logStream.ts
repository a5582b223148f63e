// The board's log sink: every record is JSON-encoded and queued on a live
// channel to the API, which opens on the first write and again on the next
// write after it has given up. The stream never reports failures itself.

import { openChannel } from "./channel";
import { setLogSink } from "./log";
import { getToken } from "./token";

export function installLogStream(): () => void {
  const channel = openChannel({
    path: "/api/ws/logs",
    token: getToken,
    source: "logStream",
    openOnWrite: true,
  });
  setLogSink((record) => channel.enqueue(JSON.stringify(record)));
  return () => {
    setLogSink(null);
    channel.close();
  };
}
