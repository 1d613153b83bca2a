// A lost device replaced: the token gets a new seed at once (the old device
// stops working), pending until the holder's new device confirms it. The
// link and its QR code are shown on one screen, the activation code on the
// next, each once: the page keeps them in memory only until the hand-over
// is done, and the service never gives them again.
import "./devices.css";
import { h } from "../dom";
import { devicesApi, type Replacement } from "../devices_api";
import { qrSvg } from "../qr";
import { failed, say, sayAcross, show } from "../screen";

let fieldCount = 0;

// A read-only field the holder's text can be selected and copied from.
function shownText(label: string, value: string, className: string, hint: string): HTMLElement {
  const id = `handover-${++fieldCount}`;
  const field =
    className === "link"
      ? h("textarea", { id, class: className, readonly: true, rows: "4", "aria-describedby": `${id}-hint`, spellcheck: "false" })
      : h("input", { id, class: className, readonly: true, "aria-describedby": `${id}-hint`, spellcheck: "false", autocomplete: "off" });
  field.value = value;
  return h("div", { class: "field" }, h("label", { for: id }, label), h("p", { id: `${id}-hint`, class: "hint" }, hint), field);
}

function showCode(made: { token: string; code: string }): void {
  const done = h("button", { type: "button" }, "Done");
  done.addEventListener("click", () => {
    made.code = "";
    location.hash = `#/token/${encodeURIComponent(made.token)}`;
    sayAcross(`The new device of ${made.token} is enrolled: pending until its first passcode.`);
  });
  show(
    `Activation code for ${made.token}`,
    h("p", { class: "steps" }, "Step 2 of 2"),
    shownText(
      "Activation code",
      made.code,
      "activation-code",
      "Read it to the holder, or hand it over another way than the link. The soft token asks for it after the link. It is not shown again.",
    ),
    done,
  );
  say("Activation code shown. It is not shown again.");
}

function showLink(made: Replacement): void {
  // Only the code goes on to the next screen; the link is dropped with this one.
  const next = { token: made.token, code: made.activation_code };
  const figure = h(
    "figure",
    {},
    qrSvg(made.qr, `QR code of the enrolment link for ${made.label}`),
    h("figcaption", {}, `${made.label}: scan with the soft token on the new device.`),
  );
  const proceed = h("button", { type: "button" }, "Next: the activation code");
  proceed.addEventListener("click", () => showCode(next));
  show(
    `New enrolment for ${made.token}`,
    h("p", { class: "steps" }, "Step 1 of 2"),
    h(
      "div",
      { class: "handover" },
      figure,
      shownText(
        "Enrolment link",
        made.link,
        "link",
        `The holder scans the QR code or opens this link on the new device. It works until ${made.expires.replace("T", " ").replace("Z", " UTC")}, and only with the activation code on the next screen. It is not shown again.`,
      ),
    ),
    proceed,
  );
  say(`New enrolment made for ${made.token}: its old device no longer works.`);
}

export function showReplace(id: string): void {
  const replace = h("button", { type: "button", class: "danger" }, "Replace the device");
  const cancel = h("a", { href: `#/token/${encodeURIComponent(id)}`, class: "button" }, "Cancel");
  replace.addEventListener("click", () => {
    replace.disabled = true;
    void (async () => {
      try {
        showLink(await devicesApi.replace(id));
      } catch (error) {
        replace.disabled = false;
        failed(error);
      }
    })();
  });
  show(
    `Replace the device of ${id}`,
    h(
      "p",
      {},
      `${id} gets a new seed: the lost device stops working at once, and the holder's new device takes over once its first passcode confirms it (within 24 hours). `,
      "You then see the link and its QR code, and on the next screen the activation code, each once.",
    ),
    h("div", { class: "actions" }, replace, cancel),
  );
}
