import { createDecipheriv, pbkdf2Sync, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode } from "../../src/base64url";
import {
  EnrolmentError, linkMetadata, newActivationCode as newAppActivationCode, normaliseActivationCode, parsePayload,
  payloadFromText, redeemEnrolment, sealEnrolment,
} from "../../src/enrolment";
import { enrolmentPayload, newActivationCode } from "../support/enrolment-link.mjs";

const now = 1_800_000_000;
// The lowest count the app takes keeps these tests quick; the links that
// `quorvin enrol` makes use 600000.
const iter = 100_000;

function make(overrides: Partial<{ token: string; label: string; exp: number; code: string }> = {}) {
  const seed = randomBytes(32);
  const code = overrides.code ?? newActivationCode();
  const payload = enrolmentPayload({ token: "alice", label: "Alice's phone", exp: now + 3600, iter, seed, code, ...overrides });
  return { seed, code, payload };
}

describe("activation codes", () => {
  it.each([
    ["ABCD-EFGH-JKMN", "ABCDEFGHJKMN"],
    ["abcd efgh jkmn", "ABCDEFGHJKMN"],
    ["ilo0-1111-2222", "110011112222"],
  ])("%s reads as %s", (typed, normal) => {
    expect(normaliseActivationCode(typed)).toBe(normal);
  });

  it.each(["", "ABCD-EFGH-JKM", "ABCD-EFGH-JKMNP", "ABCD-EFGH-JKMU", "ABCD_EFGH_JKMN"])("refuses %j", (typed) => {
    expect(() => normaliseActivationCode(typed)).toThrow(/12 letters and digits/);
  });
});

describe("redeeming a link", () => {
  it("gives the seed for the right code, typed in any of its forms", async () => {
    const { seed, code, payload } = make();
    for (const typed of [code, code.toLowerCase(), code.replace(/-/g, " "), code.replace(/-/g, "")]) {
      const got = await redeemEnrolment(payloadFromText(`https://tokens.example/app/#enrol=${payload}`), typed, now);
      expect(Buffer.from(got.seed).equals(seed)).toBe(true);
      expect(got.token).toBe("alice");
      expect(got.label).toBe("Alice's phone");
    }
  });

  it("takes the payload alone, typed or wrapped, as well as the whole link", () => {
    const { payload } = make();
    const wrapped = payload.replace(/(.{40})/g, "$1\n ");
    for (const typed of [payload, `enrol=${payload}`, ` ${wrapped} `, `https://tokens.example/#enrol=${wrapped}`]) {
      expect(payloadFromText(typed)).toBe(payload);
    }
  });

  it("refuses a wrong activation code", async () => {
    const { payload } = make({ code: "AAAA-AAAA-AAAA" });
    await expect(redeemEnrolment(payload, "AAAA-AAAA-AAAB", now)).rejects.toThrow("Wrong activation code.");
  });

  it("refuses an expired link before any key derivation", async () => {
    const { payload, code } = make({ exp: now });
    await expect(redeemEnrolment(payload, code, now)).rejects.toThrow(/expired/);
  });

  // The token id and expiry are bound to the ciphertext: a link whose token
  // or expiry was edited no longer opens.
  it.each([
    ["token", (p: Record<string, unknown>) => ({ ...p, token: "mallory" })],
    ["expiry", (p: Record<string, unknown>) => ({ ...p, exp: (p.exp as number) + 86400 })],
    ["ciphertext", (p: Record<string, unknown>) => {
      const ct = base64urlDecode(p.ct as string);
      ct[0] ^= 1;
      return { ...p, ct: base64urlEncode(ct) };
    }],
  ])("refuses a link with an edited %s", async (_what, edit) => {
    const { payload, code } = make();
    const json = JSON.parse(new TextDecoder().decode(base64urlDecode(payload)));
    const edited = base64urlEncode(new TextEncoder().encode(JSON.stringify(edit(json))));
    await expect(redeemEnrolment(edited, code, now)).rejects.toThrow("Wrong activation code.");
  });

  it.each([
    ["not base64url", "%%%"],
    ["not JSON", base64urlEncode(new TextEncoder().encode("hello"))],
    ["another version", base64urlEncode(new TextEncoder().encode('{"v":2}'))],
    ["a tiny iteration count", base64urlEncode(new TextEncoder().encode(
      '{"v":1,"token":"a","label":"","exp":9999999999,"iter":1000,"salt":"","iv":"","ct":""}'))],
  ])("refuses a link that is %s", (_what, payload) => {
    expect(() => parsePayload(payloadFromText(payload))).toThrow();
  });
});

// Whatever a link holds, the app answers with its own message, never with
// another exception or a seed other than the one sealed. Only the label,
// which the link does not bind, may change and still open.
describe("links of any content", () => {
  it("are refused with the app's own message, or open to the sealed seed", async () => {
    const { payload, code, seed } = make();
    const json = new TextDecoder().decode(base64urlDecode(payload));
    const texts: string[] = [];
    for (let i = 0; i < 200; i++) texts.push(base64urlEncode(randomBytes(1 + (i % 90))));
    for (let i = 0; i < 200; i++) {
      const bytes = new TextEncoder().encode(json);
      bytes[i % bytes.length] ^= 1 + (i % 127);
      texts.push(base64urlEncode(bytes));
    }
    for (const text of texts) {
      try {
        const got = await redeemEnrolment(text, code, now);
        expect(Buffer.from(got.seed).equals(seed), text).toBe(true);
        expect(got.token, text).toBe("alice");
      } catch (e) {
        expect(e, text).toBeInstanceOf(EnrolmentError);
      }
    }
  });
});

describe("a link's metadata", () => {
  it("says for whom, issued and expiring when, before any code", () => {
    const { payload } = make();
    expect(linkMetadata(`https://tokens.example/app/#enrol=${payload}`, now)).toEqual({
      token: "alice", label: "Alice's phone", issued: null, expires: now + 3600, expired: false,
    });
    expect(linkMetadata(payload, now + 3600).expired).toBe(true);
    expect(linkMetadata(payload, now + 3599).expired).toBe(false);
  });

  it("reads the issue time where a link has one, and refuses one after the expiry", () => {
    const json = JSON.parse(new TextDecoder().decode(base64urlDecode(make().payload)));
    const withIat = (iat: unknown) => base64urlEncode(new TextEncoder().encode(JSON.stringify({ ...json, iat })));
    expect(linkMetadata(withIat(now - 60), now).issued).toBe(now - 60);
    for (const bad of [now + 7200, "yesterday", 1.5]) {
      expect(() => linkMetadata(withIat(bad), now)).toThrow(EnrolmentError);
    }
  });

  it("seals a link that redeems as one of the tool's, with a new code", async () => {
    const seed = randomBytes(32);
    const code = newAppActivationCode();
    expect(code).toMatch(/^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$/);
    const payload = await sealEnrolment({ token: "alice", label: "Alice", exp: now + 3600, iat: now }, seed, code, iter);
    expect(linkMetadata(payload, now)).toMatchObject({ token: "alice", label: "Alice", issued: now, expires: now + 3600 });
    const got = await redeemEnrolment(payload, code, now);
    expect(Buffer.from(got.seed).equals(seed)).toBe(true);
    // Node's own crypto opens it the way the tool's format says.
    const p = JSON.parse(Buffer.from(payload, "base64url").toString("utf8"));
    const key = pbkdf2Sync(Buffer.from(code.replace(/-/g, ""), "ascii"), Buffer.from(p.salt, "base64url"), p.iter, 32, "sha256");
    const ct = Buffer.from(p.ct, "base64url");
    const decipher = createDecipheriv("aes-256-gcm", key, Buffer.from(p.iv, "base64url"));
    decipher.setAAD(Buffer.from(`quorvin-enrol-v1|alice|${now + 3600}`, "ascii"));
    decipher.setAuthTag(ct.subarray(32));
    expect(Buffer.concat([decipher.update(ct.subarray(0, 32)), decipher.final()]).equals(seed)).toBe(true);
    await expect(redeemEnrolment(payload, newAppActivationCode(), now)).rejects.toThrow("Wrong activation code.");
  });
});
