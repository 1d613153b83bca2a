// A token's passcode for one minute, computed the way the Quorvin library
// computes it, so that what the holder reads is what the server accepts:
// a 64-byte block of the seed followed by zeros and, in its last bytes, the
// counter big-endian; SHA-256 of the block, SHA-256 of that digest; the first
// four bytes of the second digest as an unsigned number modulo 10^8, written
// as 8 digits with leading zeros.

export const PASSCODE_DIGITS = 8;
const MODULUS = 100_000_000;
const BLOCK_SIZE = 64;
const MAX_COUNTER = 0x7fff_ffff;

// The minute counter of a clock reading: whole minutes since 1970-01-01 00:00
// UTC, truncated toward zero as the server does.
export function timeStepOf(unixSeconds: number): number {
  return Math.trunc(unixSeconds / 60);
}

// Seconds left until the next minute begins, 1 to 60.
export function secondsLeftInStep(unixSeconds: number): number {
  return 60 - (Math.floor(unixSeconds) % 60);
}

// The counter big-endian in floor(bitLength / 8) + 1 bytes: a value whose bit
// length is a multiple of eight keeps a leading zero byte, and zero is one
// zero byte. The server packs its counter this way, so a shorter or longer
// form would give other passcodes for some minutes.
export function counterBytes(counter: number): Uint8Array<ArrayBuffer> {
  if (!Number.isInteger(counter) || counter < 0 || counter > MAX_COUNTER) {
    throw new RangeError("counter out of range");
  }
  let bitLength = 0;
  for (let v = counter; v > 0; v = Math.floor(v / 2)) bitLength++;
  const count = Math.floor(bitLength / 8) + 1;
  const bytes = new Uint8Array(count);
  let v = counter;
  for (let i = count - 1; i >= 0; i--) {
    bytes[i] = v & 0xff;
    v = Math.floor(v / 256);
  }
  return bytes;
}

// The 64-byte block: seed first, counter bytes last. Where a seed reaches into
// the counter's place the counter wins, as on the server.
export function passcodeBlock(seed: Uint8Array, counter: number): Uint8Array<ArrayBuffer> {
  if (seed.length > BLOCK_SIZE) throw new RangeError("seed longer than the block");
  const block = new Uint8Array(BLOCK_SIZE);
  block.set(seed, 0);
  const tail = counterBytes(counter);
  block.set(tail, BLOCK_SIZE - tail.length);
  return block;
}

export async function passcodeFor(seed: Uint8Array, counter: number): Promise<string> {
  const block = passcodeBlock(seed, counter);
  try {
    const first = new Uint8Array(await crypto.subtle.digest("SHA-256", block));
    const second = new Uint8Array(await crypto.subtle.digest("SHA-256", first));
    first.fill(0);
    const value = new DataView(second.buffer).getUint32(0, false) % MODULUS;
    second.fill(0);
    return value.toString().padStart(PASSCODE_DIGITS, "0");
  } finally {
    block.fill(0);
  }
}

// A new token's drift is zero: it shows the passcode of the clock's minute.
export function passcodeAt(seed: Uint8Array, unixSeconds: number): Promise<string> {
  return passcodeFor(seed, timeStepOf(unixSeconds));
}

// "12345678" -> "1234 5678", the form people read and may type.
export function groupPasscode(passcode: string): string {
  return `${passcode.slice(0, 4)} ${passcode.slice(4)}`;
}
