// IndexedDB: one record, the sealed vault with its PIN guard, nothing in
// clear. Every read-modify-write of it runs under one Web Lock, so that tabs
// of the app open at once take turns: eight wrong PINs from eight tabs count
// eight.
import { type Guard, type GuardedVault, newMacKey, sealGuard, tamperedGuard } from "./pinguard";
import { pinDelaySeconds, type SealedVault } from "./vault";

const DB_NAME = "quorvin-soft-token";
const STORE = "state";
const RECORD = "vault";
const LOCK = "quorvin-soft-token-vault";

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function run<T>(mode: IDBTransactionMode, action: (store: IDBObjectStore) => IDBRequest | void): Promise<T> {
  const db = await openDb();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const request = action(tx.objectStore(STORE));
      tx.oncomplete = () => resolve((request ? request.result : undefined) as T);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

// The app's own lock: a read of the record, the PIN check and the write that
// follows are one step for every tab of this origin.
export function withVaultLock<T>(action: () => Promise<T>): Promise<T> {
  if (!navigator.locks) throw new Error("This browser cannot share the PIN wait between tabs (no Web Locks).");
  return navigator.locks.request(LOCK, { mode: "exclusive" }, action) as Promise<T>;
}

interface OldThrottle {
  failures: number;
  notBefore: number;
}

export const hasVault = async (): Promise<boolean> => (await run<unknown>("readonly", (s) => s.get(RECORD))) !== undefined;

// The record, from an older version of the app too: the vault of version 1
// stood beside a throttle in clear, taken over once (its wait capped to what
// its count allows) and then dropped. Call under the lock.
export async function loadRecord(): Promise<GuardedVault | undefined> {
  const stored = await run<GuardedVault | SealedVault | undefined>("readonly", (s) => s.get(RECORD));
  if (!stored || stored.v === 2) return stored as GuardedVault | undefined;
  // Only a vault sealed the old way is taken over: one sealed since (v 2)
  // does not open under the old rules, so rewriting a guarded vault into the
  // old form gains nothing.
  if (stored.v !== 1) return undefined;
  const throttle = await run<OldThrottle | undefined>("readonly", (s) => s.get("throttle"));
  let guard: Guard = tamperedGuard();
  if (throttle && Number.isSafeInteger(throttle.failures) && throttle.failures >= 0 && Number.isFinite(throttle.notBefore)) {
    const cap = pinDelaySeconds(throttle.failures) * 1000;
    guard = { failures: throttle.failures, waitMs: Math.round(Math.min(cap, Math.max(0, throttle.notBefore - Date.now()))), seq: 0 };
  }
  const record = await sealGuard(await newMacKey(), stored, guard);
  await run("readwrite", (s) => {
    s.put(record, RECORD);
    s.delete("throttle");
  });
  return record;
}

export const saveRecord = (record: GuardedVault) => run<IDBValidKey>("readwrite", (s) => s.put(record, RECORD));
