// The wrong-PIN wait, bound to the vault it guards. It is stored beside the
// sealed vault in one record, with an HMAC under a device key that the
// browser holds as a non-extractable CryptoKey: the record's JSON can be read
// and edited, but an edit (a reset count, a shorter wait, a guard taken from
// another vault) no longer verifies, and a guard that does not verify reads
// as the longest wait. The wait is kept as time still to serve, counted down
// only while the app runs, on the monotonic clock: setting the device's clock
// ahead does not shorten it.
import { base64urlDecode, base64urlEncode } from "./base64url";
import { utf8 } from "./hex";
import { pinDelaySeconds, type SealedVault } from "./vault";

export interface Guard {
  failures: number; // PIN tries since the last right PIN, each one counted before it is tried
  waitMs: number; // wait still to serve before the next try
  seq: number; // bumped on every try, so a tab's count-down never overwrites a newer try
}

export interface GuardedVault {
  v: 2;
  sealed: SealedVault;
  guard: Guard;
  mac: string;
  macKey: CryptoKey;
}

// A guard that fails its check: as many failures as the longest wait needs.
export const TAMPERED_FAILURES = 20;
export const tamperedGuard = (seq = 0): Guard => ({
  failures: TAMPERED_FAILURES,
  waitMs: pinDelaySeconds(TAMPERED_FAILURES) * 1000,
  seq,
});

export const newMacKey = (): Promise<CryptoKey> =>
  crypto.subtle.generateKey({ name: "HMAC", hash: "SHA-256", length: 256 }, false, ["sign", "verify"]) as Promise<CryptoKey>;

const validGuard = (g: unknown): g is Guard => {
  const x = g as Partial<Guard> | null;
  return typeof x === "object" && x !== null &&
    Number.isSafeInteger(x.failures) && x.failures! >= 0 &&
    Number.isSafeInteger(x.waitMs) && x.waitMs! >= 0 &&
    Number.isSafeInteger(x.seq) && x.seq! >= 0;
};

function macInput(sealed: SealedVault, guard: Guard): Uint8Array<ArrayBuffer> {
  return utf8(
    ["quorvin-pin-guard-v1", guard.failures, guard.waitMs, guard.seq, sealed.v, sealed.iter, sealed.salt, sealed.iv, sealed.ct].join("|"),
  );
}

export async function sealGuard(macKey: CryptoKey, sealed: SealedVault, guard: Guard): Promise<GuardedVault> {
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", macKey, macInput(sealed, guard)));
  return { v: 2, sealed, guard: { ...guard }, mac: base64urlEncode(mac), macKey };
}

// The guard as stored when its MAC holds, the longest wait when it does not.
export async function verifiedGuard(record: GuardedVault): Promise<Guard> {
  const seq = Number.isSafeInteger(record?.guard?.seq) ? record.guard.seq : 0;
  try {
    if (!validGuard(record.guard) || !(record.macKey instanceof CryptoKey)) return tamperedGuard(seq);
    const ok = await crypto.subtle.verify("HMAC", record.macKey, base64urlDecode(record.mac), macInput(record.sealed, record.guard));
    if (!ok) return tamperedGuard(seq);
    return { ...record.guard };
  } catch {
    return tamperedGuard(seq);
  }
}

// The guard once one more try is counted, before that try is made: a tab
// closed while the PIN is checked has still spent its try.
export const afterTry = (g: Guard): Guard => {
  const failures = g.failures + 1;
  return { failures, waitMs: pinDelaySeconds(failures) * 1000, seq: g.seq + 1 };
};

export const afterRightPin = (g: Guard): Guard => ({ failures: 0, waitMs: 0, seq: g.seq + 1 });
