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
