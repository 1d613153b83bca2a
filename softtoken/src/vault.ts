// The holder's tokens at rest: one record in IndexedDB, AES-GCM encrypted
// under a key derived from the holder's PIN. The key lives only in memory
// while the app is unlocked; a wrong PIN fails the tag check and opens
// nothing.
import { base64urlDecode, base64urlEncode } from "./base64url";
import { bytesToHex, hexToBytes, utf8 } from "./hex";

export const PIN_ITERATIONS = 600_000;
export const MIN_PIN_LENGTH = 6;

export interface StoredToken {
  id: string; // this device's own id for the entry
  token: string; // the token id the server knows
  label: string;
  seed: Uint8Array;
  added: number;
  pending?: boolean; // added, and its first passcode not yet used to confirm it
  spentStep?: number; // the minute whose passcode confirmed it: spent, not shown
}

export interface SealedVault {
  v: 1 | 2;
  iter: number;
  salt: string;
  iv: string;
  ct: string;
}

export class WrongPinError extends Error {}

export async function pinKey(pin: string, salt: Uint8Array<ArrayBuffer>, iterations: number): Promise<CryptoKey> {
  const pinBytes = utf8(pin);
  const material = await crypto.subtle.importKey("raw", pinBytes, "PBKDF2", false, ["deriveKey"]);
  pinBytes.fill(0);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

export interface OpenVault {
  key: CryptoKey;
  salt: Uint8Array<ArrayBuffer>;
  iter: number;
}

export async function createVault(pin: string): Promise<OpenVault> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  return { key: await pinKey(pin, salt, PIN_ITERATIONS), salt, iter: PIN_ITERATIONS };
}

// Version 2 vaults are the ones a PIN guard stands beside. Their own
// associated data keeps one from opening as a version 1 vault: a guarded
// vault rewritten into the old, unguarded form opens with no PIN at all.
const VAULT_AAD = utf8("quorvin-soft-token-vault-v2");
const OLD_VAULT_AAD = utf8("quorvin-soft-token-vault-v1");

export async function sealTokens(vault: OpenVault, tokens: StoredToken[]): Promise<SealedVault> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = utf8(
    JSON.stringify(tokens.map((t) => ({ ...t, seed: bytesToHex(t.seed) }))),
  );
  try {
    const ct = new Uint8Array(
      await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: VAULT_AAD }, vault.key, plain),
    );
    return { v: 2, iter: vault.iter, salt: base64urlEncode(vault.salt), iv: base64urlEncode(iv), ct: base64urlEncode(ct) };
  } finally {
    plain.fill(0);
  }
}

export async function openTokens(sealed: SealedVault, pin: string): Promise<{ vault: OpenVault; tokens: StoredToken[] }> {
  const salt = base64urlDecode(sealed.salt);
  const key = await pinKey(pin, salt, sealed.iter);
  let plain: Uint8Array;
  try {
    plain = new Uint8Array(
      await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: base64urlDecode(sealed.iv), additionalData: sealed.v === 1 ? OLD_VAULT_AAD : VAULT_AAD },
        key,
        base64urlDecode(sealed.ct),
      ),
    );
  } catch {
    throw new WrongPinError("Wrong PIN.");
  }
  try {
    const list = JSON.parse(new TextDecoder().decode(plain)) as Array<Omit<StoredToken, "seed"> & { seed: string }>;
    return {
      vault: { key, salt, iter: sealed.iter },
      tokens: list.map((t) => ({ ...t, seed: hexToBytes(t.seed) })),
    };
  } finally {
    plain.fill(0);
  }
}

// How long the PIN prompt stays shut after `failures` wrong PINs in a row:
// the first three cost nothing, then 5 s doubling up to an hour.
export function pinDelaySeconds(failures: number): number {
  if (failures < 3) return 0;
  return Math.min(5 * 2 ** (failures - 3), 3600);
}
