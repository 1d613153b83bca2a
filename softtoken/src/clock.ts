// The device's clock against the server's: the Date header of the app's own
// fetch, read against the device's clock at the middle of the request. The
// header has whole seconds, so a second of the gap is its rounding.
export const CLOCK_WARN_SECONDS = 30;

export function clockOffsetSeconds(dateHeader: string | null, sentMs: number, receivedMs: number): number | null {
  if (!dateHeader) return null;
  const server = Date.parse(dateHeader);
  if (!Number.isFinite(server)) return null;
  const device = (sentMs + receivedMs) / 2;
  // The header is truncated to the second: its middle is half a second on.
  return (device - (server + 500)) / 1000;
}

// A sentence for the holder, or null when the clock is near enough.
export function clockWarning(offsetSeconds: number | null): string | null {
  if (offsetSeconds === null || Math.abs(offsetSeconds) <= CLOCK_WARN_SECONDS) return null;
  const amount = Math.round(Math.abs(offsetSeconds));
  const span = amount >= 120 ? `${Math.round(amount / 60)} minutes` : `${amount} seconds`;
  return `This device's clock is ${span} ${offsetSeconds > 0 ? "ahead" : "behind"}: its passcodes will be refused. ` +
    "Turn on the automatic date and time in the device's settings.";
}
