import { describe, expect, it } from "vitest";
import { WrongPinError, createVault, openTokens, pinDelaySeconds, sealTokens } from "../../src/vault";

describe("the PIN vault", () => {
  it("opens with its PIN only, and its ciphertext holds no seed", async () => {
    const seed = new Uint8Array(32).map((_, i) => i + 1);
    const vault = await createVault("246810");
    const sealed = await sealTokens(vault, [{ id: "1", token: "alice", label: "laptop", seed, added: 1 }]);
    expect(JSON.stringify(sealed)).not.toMatch(/0102030405|alice|laptop/i);
    const opened = await openTokens(sealed, "246810");
    expect(opened.tokens).toHaveLength(1);
    expect(Array.from(opened.tokens[0].seed)).toEqual(Array.from(seed));
    expect(opened.tokens[0].token).toBe("alice");
    await expect(openTokens(sealed, "246811")).rejects.toBeInstanceOf(WrongPinError);
  });

  it("makes wrong PINs cost more and more time, up to an hour", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 20, 100].map(pinDelaySeconds)).toEqual([0, 0, 0, 5, 10, 20, 40, 3600, 3600]);
  });
});

describe("the vault's versions", () => {
  it("opens a vault of the first version, and a new one rewritten as such never", async () => {
    const { base64urlEncode } = await import("../../src/base64url");
    const { pinKey } = await import("../../src/vault");
    const seed = new Uint8Array(32).fill(7);
    // Sealed as the first version sealed it.
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const key = await pinKey("246810", salt, 100_000);
    const plain = new TextEncoder().encode(JSON.stringify([{ id: "1", token: "alice", label: "", seed: "07".repeat(32), added: 1 }]));
    const ct = new Uint8Array(await crypto.subtle.encrypt(
      { name: "AES-GCM", iv, additionalData: new TextEncoder().encode("quorvin-soft-token-vault-v1") }, key, plain));
    const old = { v: 1 as const, iter: 100_000, salt: base64urlEncode(salt), iv: base64urlEncode(iv), ct: base64urlEncode(ct) };
    expect(Array.from((await openTokens(old, "246810")).tokens[0].seed)).toEqual(Array.from(seed));

    const sealed = await sealTokens(await createVault("246810"), [{ id: "1", token: "alice", label: "", seed, added: 1 }]);
    expect(sealed.v).toBe(2);
    await expect(openTokens({ ...sealed, v: 1 }, "246810")).rejects.toBeInstanceOf(WrongPinError);
  });
});
