// The record key's status, for admins: where the ring comes from, whether
// a rotation runs, and how many records open under each key. The key itself
// never reaches the page.
import "./devices.css";
import { h } from "../dom";
import { devicesApi } from "../devices_api";
import { failed, say, show } from "../screen";

const records = (count: number): string => `${count} record${count === 1 ? "" : "s"}`;

export async function showKeys(): Promise<void> {
  try {
    const status = await devicesApi.keys();
    const facts: [string, string][] = [
      ["Current key", `${status.current.file ?? "from the record key setting"}: ${records(status.current.records)}`],
      ["Previous key", status.previous === null ? "none held: no rotation runs" : `${status.previous.file ?? "from its setting"}: ${records(status.previous.records)}`],
      ["Held back", status.held_back ? "yes: new seals use the previous key until the current key opens a record" : "no"],
      ["Under neither key", status.neither.length === 0 ? "none" : `${records(status.neither.length)}: ${status.neither.join(", ")}`],
    ];
    show(
      "Record key",
      h("p", {}, "Which key files the service holds and how many records open under each, as quorvin key status counts them. The keys themselves are never shown."),
      h("dl", {}, ...facts.flatMap(([term, value]) => [h("dt", {}, term), h("dd", {}, value)])),
      ...(status.advice !== null ? [h("p", {}, status.advice)] : []),
    );
    say(`Key status read: ${records(status.current.records)} under the current key.`);
  } catch (error) {
    failed(error);
  }
}
