// The unlocked app's state: the vault's key and the tokens, held in memory
// only while unlocked and wiped on lock. Free of the page.
import { type OpenVault, type StoredToken } from "./vault";
import { saveTokens } from "./vault-store";

export interface Session {
  vault: OpenVault;
  tokens: StoredToken[];
}

let session: Session | null = null;

export const current = (): Session | null => session;

export function open(vault: OpenVault, tokens: StoredToken[]) {
  close();
  session = { vault, tokens };
}

export function close() {
  for (const t of session?.tokens ?? []) t.seed.fill(0);
  session = null;
}

export function tokens(): StoredToken[] {
  return session?.tokens ?? [];
}

export async function persist() {
  if (!session) throw new Error("The app is locked.");
  await saveTokens(session.vault, session.tokens);
}

export function replaceVault(vault: OpenVault) {
  if (!session) throw new Error("The app is locked.");
  session.vault = vault;
}
