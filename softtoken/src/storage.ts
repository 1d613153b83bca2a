// IndexedDB: the sealed vault and the wrong-PIN throttle, nothing in clear.
import type { SealedVault } from "./vault";

const DB_NAME = "quorvin-soft-token";
const STORE = "state";

export interface Throttle {
  failures: number;
  notBefore: number; // unix milliseconds
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function run<T>(mode: IDBTransactionMode, action: (store: IDBObjectStore) => IDBRequest): Promise<T> {
  const db = await openDb();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const request = action(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(request.result as T);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export const loadVault = () => run<SealedVault | undefined>("readonly", (s) => s.get("vault"));
export const saveVault = (v: SealedVault) => run<IDBValidKey>("readwrite", (s) => s.put(v, "vault"));
export const loadThrottle = async (): Promise<Throttle> =>
  (await run<Throttle | undefined>("readonly", (s) => s.get("throttle"))) ?? { failures: 0, notBefore: 0 };
export const saveThrottle = (t: Throttle) => run<IDBValidKey>("readwrite", (s) => s.put(t, "throttle"));
