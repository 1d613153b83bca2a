// The vault as the app uses it: created with a PIN, opened by a PIN try that
// the guard counts and times, saved again with its guard. Free of the page:
// the views call these and show what they answer.
import { type Guard, afterRightPin, afterTry, newMacKey, sealGuard, verifiedGuard } from "./pinguard";
import { loadRecord, saveRecord, withVaultLock } from "./storage";
import { WrongPinError, createVault, openTokens, sealTokens, type OpenVault, type StoredToken } from "./vault";

// What this tab has seen of the wait, on the monotonic clock: the stored wait
// is what remained when it was written, and time since then only counts where
// a running tab saw it pass.
export interface WaitSeen {
  seq: number;
  waitMs: number;
  at: number; // performance.now() when seen
}

export const remainingMs = (seen: WaitSeen | null, now = performance.now()): number =>
  seen ? Math.max(0, seen.waitMs - (now - seen.at)) : 0;

function merge(guard: Guard, seen: WaitSeen | null, now: number): WaitSeen {
  const waitMs = seen && seen.seq === guard.seq ? Math.min(guard.waitMs, remainingMs(seen, now)) : guard.waitMs;
  return { seq: guard.seq, waitMs: Math.ceil(waitMs), at: now };
}

export type PinTry =
  | { kind: "opened"; vault: OpenVault; tokens: StoredToken[] }
  | { kind: "wrong"; failures: number; seen: WaitSeen }
  | { kind: "waiting"; seen: WaitSeen }
  | { kind: "no-vault" };

export async function createStore(pin: string): Promise<OpenVault> {
  const vault = await createVault(pin);
  const sealed = await sealTokens(vault, []);
  await withVaultLock(async () => saveRecord(await sealGuard(await newMacKey(), sealed, { failures: 0, waitMs: 0, seq: 0 })));
  return vault;
}

// The wait as stored, merged with what this tab has seen pass, and written
// back when it is shorter: the count-down survives a reload to within a few
// seconds, and never runs faster with more tabs open.
export async function checkWait(seen: WaitSeen | null): Promise<WaitSeen | null> {
  return withVaultLock(async () => {
    const record = await loadRecord();
    if (!record) return null;
    const guard = await verifiedGuard(record);
    const now = performance.now();
    const merged = merge(guard, seen, now);
    if (merged.waitMs !== record.guard.waitMs || guard.failures !== record.guard.failures) {
      await saveRecord(await sealGuard(record.macKey, record.sealed, { ...guard, waitMs: merged.waitMs }));
    }
    return merged;
  });
}

// One PIN try. It is counted before the PIN is checked, and a try made while
// the wait runs is counted without being checked.
export async function tryPin(pin: string, seen: WaitSeen | null): Promise<PinTry> {
  return withVaultLock(async () => {
    const record = await loadRecord();
    if (!record) return { kind: "no-vault" } as const;
    const guard = await verifiedGuard(record);
    const waiting = merge(guard, seen, performance.now());
    const counted = afterTry(guard);
    // A try in the wait costs at least the wait it was made in.
    counted.waitMs = Math.max(counted.waitMs, waiting.waitMs);
    await saveRecord(await sealGuard(record.macKey, record.sealed, counted));
    const now = performance.now();
    if (waiting.waitMs > 0) return { kind: "waiting", seen: merge(counted, null, now) } as const;
    try {
      const opened = await openTokens(record.sealed, pin);
      // A vault taken over from the old form is sealed anew, the new way.
      const sealed = record.sealed.v === 2 ? record.sealed : await sealTokens(opened.vault, opened.tokens);
      await saveRecord(await sealGuard(record.macKey, sealed, afterRightPin(counted)));
      return { kind: "opened", ...opened } as const;
    } catch (e) {
      if (!(e instanceof WrongPinError)) throw e;
      return { kind: "wrong", failures: counted.failures, seen: merge(counted, null, performance.now()) } as const;
    }
  });
}

// The tokens sealed again, under the same guard (re-signed: it covers the
// sealed bytes it guards).
export async function saveTokens(vault: OpenVault, tokens: StoredToken[]): Promise<void> {
  const sealed = await sealTokens(vault, tokens);
  await withVaultLock(async () => {
    const record = await loadRecord();
    if (!record) throw new Error("The vault is gone from this browser's storage.");
    const guard = await verifiedGuard(record);
    await saveRecord(await sealGuard(record.macKey, sealed, guard));
  });
}
