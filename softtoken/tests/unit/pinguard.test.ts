import { describe, expect, it } from "vitest";
import { afterRightPin, afterTry, newMacKey, sealGuard, tamperedGuard, verifiedGuard } from "../../src/pinguard";
import { createVault, sealTokens } from "../../src/vault";

describe("the PIN guard", () => {
  it("verifies as written, and reads any edit as the longest wait", async () => {
    const vault = await createVault("246810");
    const sealed = await sealTokens(vault, []);
    const other = await sealTokens(vault, []);
    const key = await newMacKey();
    const record = await sealGuard(key, sealed, { failures: 4, waitMs: 9000, seq: 7 });
    expect(await verifiedGuard(record)).toEqual({ failures: 4, waitMs: 9000, seq: 7 });
    const longest = tamperedGuard(7);
    expect(longest.waitMs).toBe(3600_000);
    const edits = [
      { ...record, guard: { ...record.guard, failures: 0 } },
      { ...record, guard: { ...record.guard, waitMs: 0 } },
      { ...record, guard: { failures: 0, waitMs: 0, seq: 7, extra: 1 } as never },
      { ...record, sealed: other }, // the guard moved to another vault
      { ...record, mac: "" },
      { ...record, macKey: await newMacKey() },
      { ...record, macKey: undefined as never },
      { ...record, guard: undefined as never },
    ];
    for (const edited of edits) expect((await verifiedGuard(edited)).waitMs).toBe(longest.waitMs);
  });

  it("counts a try before it is made and clears the count on the right PIN", () => {
    let g = { failures: 0, waitMs: 0, seq: 0 };
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) waits.push((g = afterTry(g)).waitMs);
    expect(waits).toEqual([0, 0, 5000, 10000, 20000]);
    expect(afterRightPin(g)).toEqual({ failures: 0, waitMs: 0, seq: 6 });
  });
});
