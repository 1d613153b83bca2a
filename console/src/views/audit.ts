// The console's audit: every console action, newest first.
import { api } from "../api";
import { h } from "../dom";
import { failed, say, show } from "../screen";
import { eventsTable } from "../tables";

export async function showAudit(): Promise<void> {
  try {
    const audit = await api.audit();
    show("Audit", h("p", {}, "Every console action: who, with which role, on what, from where, and how it went. Newest first."), eventsTable("Console actions", audit.events, true));
    say(`${audit.events.length} console actions shown.`);
  } catch (error) {
    failed(error);
  }
}
