import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { counterBytes, groupPasscode, passcodeAt, passcodeFor, secondsLeftInStep, timeStepOf } from "../../src/passcode";
import { bytesToHex, hexToBytes } from "../../src/hex";

// The project's shared tables, read by the C++ tests as well.
const dataDir = resolve(__dirname, "../../../tests/data");

function table(name: string): string[][] {
  return readFileSync(join(dataDir, name), "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.startsWith("#"))
    .map((line) => line.trim().split(/\s+/));
}

describe("counter bytes", () => {
  it.each([
    [0, "00"], [1, "01"], [127, "7F"], [128, "0080"], [255, "00FF"], [256, "0100"],
    [65535, "00FFFF"], [65536, "010000"], [1234567, "12D687"], [8388608, "00800000"],
    [10000000, "00989680"], [16777215, "00FFFFFF"], [16777216, "01000000"],
    [29000000, "01BA8140"], [99999999, "05F5E0FF"], [2147483647, "7FFFFFFF"],
  ])("counter %i is %s", (counter, hex) => {
    expect(bytesToHex(counterBytes(counter))).toBe(hex);
  });

  it.each([-1, 2147483648, 1.5, NaN])("refuses counter %d", (counter) => {
    expect(() => counterBytes(counter)).toThrow(RangeError);
  });
});

describe("passcodes", () => {
  it("match the library's table by minute counter and offset", async () => {
    const rows = table("passcodes.txt");
    expect(rows.length).toBeGreaterThan(0);
    for (const [seedHex, step, offset, passcode] of rows) {
      expect(await passcodeFor(hexToBytes(seedHex), Number(step) + Number(offset)), `${step}${offset}`).toBe(passcode);
    }
  });

  it("match the tool's table of seeds and clock readings", async () => {
    const rows = table("passcode_vectors.tsv");
    expect(rows.length).toBeGreaterThan(0);
    for (const [seedHex, unixTime, passcode] of rows) {
      expect(await passcodeAt(hexToBytes(seedHex), Number(unixTime)), unixTime).toBe(passcode);
    }
  });

  it("minute counter and countdown follow the clock", () => {
    expect(timeStepOf(1769018399)).toBe(29483639);
    expect(timeStepOf(1769018400)).toBe(29483640);
    expect(secondsLeftInStep(1769018400)).toBe(60);
    expect(secondsLeftInStep(1769018459.9)).toBe(1);
    expect(groupPasscode("01234567")).toBe("0123 4567");
  });
});

// Fresh random seeds and times against the built tool, where it has been
// built (scripts/test builds it before this runs).
const tool = process.env.QUORVIN_TOOL ?? resolve(__dirname, "../../../build/default/tools/quorvin");
describe.skipIf(!existsSync(tool))("passcodes against the quorvin tool", () => {
  it("equal the tool's code for random seeds and times", async () => {
    const dir = mkdtempSync(join(tmpdir(), "softtoken-unit-"));
    try {
      const env: NodeJS.ProcessEnv = {
        ...process.env,
        QUORVIN_STORE: join(dir, "tokens.db"),
        QUORVIN_RECORD_KEY_FILE: join(dir, "record.key"),
      };
      delete env.QUORVIN_RECORD_KEY;
      execFileSync(tool, ["keygen", "--out", join(dir, "record.key")], { env, stdio: ["ignore", "ignore", "pipe"] });
      for (let i = 0; i < 8; i++) {
        const seed = randomBytes(32);
        const token = `random${i}`;
        execFileSync(tool, ["issue", "--seed", "-", token], { env, input: bytesToHex(seed), stdio: ["pipe", "ignore", "pipe"] });
        // Any second from 2001 to 2038, where the clock is 32-bit.
        const unixTime = 1_000_000_000 + Math.floor(Math.random() * 1_140_000_000);
        const code = execFileSync(tool, ["code", token, "--at", String(unixTime)], { env, encoding: "utf8" }).trim();
        expect(await passcodeAt(seed, unixTime), `${bytesToHex(seed)} ${unixTime}`).toBe(code);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
