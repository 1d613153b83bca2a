// Redeeming an enrolment link: the link carries the token's seed encrypted
// under a key derived from the activation code, which reaches the holder by
// another channel. Without the code the link reveals nothing, and no service
// is asked: the whole exchange happens in the browser.
import { base64urlDecode, base64urlEncode } from "./base64url";
import { utf8 } from "./hex";

export const ENROL_VERSION = 1;
const CROCKFORD = /^[0-9ABCDEFGHJKMNPQRSTVWXYZ]{12}$/;
const SEED_BYTES = 32;
// Bounds on the link's iteration count: below, a guessed code costs too
// little; above, a hostile link could stall the page.
const MIN_ITERATIONS = 100_000;
const MAX_ITERATIONS = 10_000_000;

export interface EnrolmentPayload {
  v: number;
  token: string;
  label: string;
  exp: number;
  iat?: number; // when it was issued, where the issuer says
  iter: number;
  salt: string;
  iv: string;
  ct: string;
}

export interface Enrolment {
  token: string;
  label: string;
  seed: Uint8Array;
}

export class EnrolmentError extends Error {}

// The payload of a link, from the whole link or from the payload alone.
// White space is dropped: a link typed from paper or pasted from a wrapped
// message holds none of its own.
export function payloadFromText(text: string): string {
  const trimmed = text.replace(/\s+/g, "");
  const marker = trimmed.indexOf("#enrol=");
  const payload = marker >= 0 ? trimmed.slice(marker + "#enrol=".length) : trimmed.replace(/^enrol=/, "");
  if (payload === "" || !/^[A-Za-z0-9_-]+$/.test(payload)) {
    throw new EnrolmentError("This is not an enrolment link.");
  }
  return payload;
}

export function parsePayload(payload: string): EnrolmentPayload {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(base64urlDecode(payload)));
  } catch {
    throw new EnrolmentError("This is not an enrolment link.");
  }
  const p = value as Partial<EnrolmentPayload>;
  const ok =
    typeof value === "object" && value !== null &&
    p.v === ENROL_VERSION &&
    typeof p.token === "string" && p.token.length > 0 && p.token.length <= 256 &&
    typeof p.label === "string" && p.label.length <= 256 &&
    Number.isSafeInteger(p.exp) &&
    (p.iat === undefined || (Number.isSafeInteger(p.iat) && p.iat! <= p.exp!)) &&
    Number.isSafeInteger(p.iter) && p.iter! >= MIN_ITERATIONS && p.iter! <= MAX_ITERATIONS &&
    typeof p.salt === "string" && typeof p.iv === "string" && typeof p.ct === "string";
  if (!ok) throw new EnrolmentError("This enrolment link is damaged or of an unknown kind.");
  return p as EnrolmentPayload;
}

// What a link says about itself before any code is typed: for whom, issued
// and expiring when. Unsealed, so shown as the link's claim; the token and
// expiry are bound into the sealed seed and checked again on redeeming.
export interface LinkMetadata {
  token: string;
  label: string;
  issued: number | null; // unix seconds
  expires: number;
  expired: boolean;
}

export function linkMetadata(text: string, nowSeconds: number): LinkMetadata {
  const p = parsePayload(payloadFromText(text));
  return { token: p.token, label: p.label, issued: p.iat ?? null, expires: p.exp, expired: nowSeconds >= p.exp };
}

// Crockford's reading rules: case, hyphens and spaces do not matter, I and L
// read as 1, O as 0.
export function normaliseActivationCode(code: string): string {
  const normal = code.toUpperCase().replace(/[-\s]/g, "").replace(/[IL]/g, "1").replace(/O/g, "0");
  if (!CROCKFORD.test(normal)) {
    throw new EnrolmentError("An activation code has 12 letters and digits, like ABCD-EFGH-JKMN.");
  }
  return normal;
}

export function additionalData(token: string, exp: number): Uint8Array<ArrayBuffer> {
  return utf8(`quorvin-enrol-v1|${token}|${exp}`);
}

export async function redeemEnrolment(
  payloadText: string,
  activationCode: string,
  nowSeconds: number,
): Promise<Enrolment> {
  const p = parsePayload(payloadText);
  const code = normaliseActivationCode(activationCode);
  if (nowSeconds >= p.exp) {
    throw new EnrolmentError("This enrolment has expired. Ask for a new one.");
  }
  let salt: Uint8Array<ArrayBuffer>, iv: Uint8Array<ArrayBuffer>, ct: Uint8Array<ArrayBuffer>;
  try {
    salt = base64urlDecode(p.salt);
    iv = base64urlDecode(p.iv);
    ct = base64urlDecode(p.ct);
  } catch {
    throw new EnrolmentError("This enrolment link is damaged or of an unknown kind.");
  }
  if (salt.length !== 16 || iv.length !== 12 || ct.length !== SEED_BYTES + 16) {
    throw new EnrolmentError("This enrolment link is damaged or of an unknown kind.");
  }
  const codeBytes = utf8(code);
  const material = await crypto.subtle.importKey("raw", codeBytes, "PBKDF2", false, ["deriveKey"]);
  codeBytes.fill(0);
  const key = await crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: p.iter },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["decrypt"],
  );
  let seed: Uint8Array;
  try {
    seed = new Uint8Array(
      await crypto.subtle.decrypt({ name: "AES-GCM", iv, additionalData: additionalData(p.token, p.exp), tagLength: 128 }, key, ct),
    );
  } catch {
    // The tag check is the only verdict on the code: nothing else is shown.
    throw new EnrolmentError("Wrong activation code.");
  }
  return { token: p.token, label: p.label, seed };
}

const CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export const ENROL_ITERATIONS = 600_000;

// A new activation code, 12 symbols of 5 random bits each, in three groups.
export function newActivationCode(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  const symbols = Array.from(bytes, (b) => CROCKFORD_ALPHABET[b & 31]).join("");
  bytes.fill(0);
  return `${symbols.slice(0, 4)}-${symbols.slice(4, 8)}-${symbols.slice(8)}`;
}

// A token sealed as an enrolment payload, as `quorvin enrol` seals one: the
// seed under AES-256-GCM with a key from PBKDF2-SHA-256 of the activation
// code, the token and expiry bound in as associated data.
export async function sealEnrolment(
  fields: { token: string; label: string; exp: number; iat: number },
  seed: Uint8Array,
  activationCode: string,
  iterations = ENROL_ITERATIONS,
): Promise<string> {
  const code = normaliseActivationCode(activationCode);
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const codeBytes = utf8(code);
  const material = await crypto.subtle.importKey("raw", codeBytes, "PBKDF2", false, ["deriveKey"]);
  codeBytes.fill(0);
  const key = await crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations }, material, { name: "AES-GCM", length: 256 }, false, ["encrypt"],
  );
  const plain = new Uint8Array(seed);
  try {
    const ct = new Uint8Array(await crypto.subtle.encrypt(
      { name: "AES-GCM", iv, additionalData: additionalData(fields.token, fields.exp), tagLength: 128 }, key, plain,
    ));
    const payload = {
      v: ENROL_VERSION, token: fields.token, label: fields.label, exp: fields.exp, iat: fields.iat, iter: iterations,
      salt: base64urlEncode(salt), iv: base64urlEncode(iv), ct: base64urlEncode(ct),
    };
    return base64urlEncode(utf8(JSON.stringify(payload)));
  } finally {
    plain.fill(0);
  }
}
