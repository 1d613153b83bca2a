// Makes an enrolment link and activation code with Node's own crypto, the
// way `quorvin enrol` hands them over, to feed the app in tests.
import { createCipheriv, pbkdf2Sync, randomBytes, randomInt } from "node:crypto";

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

export function newActivationCode() {
  let code = "";
  for (let i = 0; i < 12; i++) code += CROCKFORD[randomInt(32)];
  return `${code.slice(0, 4)}-${code.slice(4, 8)}-${code.slice(8)}`;
}

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// seed: 32 bytes; exp: unix seconds; code: as handed over (hyphens allowed).
export function enrolmentPayload({ token, label = "", seed, exp, code, iter = 600000 }) {
  const normal = code.toUpperCase().replace(/[-\s]/g, "").replace(/[IL]/g, "1").replace(/O/g, "0");
  const salt = randomBytes(16);
  const iv = randomBytes(12);
  const key = pbkdf2Sync(Buffer.from(normal, "ascii"), salt, iter, 32, "sha256");
  const cipher = createCipheriv("aes-256-gcm", key, iv);
  cipher.setAAD(Buffer.from(`quorvin-enrol-v1|${token}|${exp}`, "ascii"));
  const ct = Buffer.concat([cipher.update(seed), cipher.final(), cipher.getAuthTag()]);
  key.fill(0);
  const json = `{"v":1,"token":${JSON.stringify(token)},"label":${JSON.stringify(label)},"exp":${exp},` +
    `"iter":${iter},"salt":"${b64url(salt)}","iv":"${b64url(iv)}","ct":"${b64url(ct)}"}`;
  return b64url(Buffer.from(json, "utf8"));
}

export function enrolmentLink(appUrl, options) {
  return `${appUrl}#enrol=${enrolmentPayload(options)}`;
}
