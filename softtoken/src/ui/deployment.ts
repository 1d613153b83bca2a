// The deployment's settings and the clock check, from one fetch of
// config.json: over the network while online (its Date header is the
// server's clock), from the offline copy otherwise.
import { clockOffsetSeconds, clockWarning } from "../clock";
import { DEFAULT_CONFIG, parseConfig, type AppConfig } from "../config";
import { $ } from "./dom";

let config: AppConfig = DEFAULT_CONFIG;
export const deployment = () => config;

async function fetchConfig(): Promise<{ body: unknown; offset: number | null }> {
  const sent = Date.now();
  try {
    // no-store: past the service worker's copy, to the server and its clock.
    const response = await fetch("./config.json", { cache: "no-store" });
    const received = Date.now();
    const body = response.ok ? await response.json().catch(() => null) : null;
    return { body, offset: clockOffsetSeconds(response.headers.get("date"), sent, received) };
  } catch {
    const cached = await fetch("./config.json").then((r) => (r.ok ? r.json() : null)).catch(() => null);
    return { body: cached, offset: null };
  }
}

export async function loadDeployment(): Promise<AppConfig> {
  const { body, offset } = await fetchConfig();
  if (body !== null) {
    const parsed = parseConfig(body, location.href);
    config = parsed.config;
    for (const problem of parsed.problems) console.warn(`config.json: ${problem}`);
  }
  if (config.name) {
    $("deployment").textContent = config.name;
    document.title = `${config.name}: soft token`;
  }
  const help = $<HTMLAnchorElement>("help");
  help.hidden = config.helpUrl === null;
  if (config.helpUrl) {
    help.href = config.helpUrl;
    help.textContent = config.helpText;
  }
  const warning = clockWarning(offset);
  const box = $("clock-warning");
  box.textContent = warning ?? "";
  box.hidden = warning === null;
  return config;
}
