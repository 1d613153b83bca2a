// The deployment's settings, from config.json beside the app: its name, where
// holders find help, and whether a holder may move a token to another device
// alone or only through the help desk. Every field is optional; a field of
// the wrong kind is dropped (and said), never guessed at.
export type MovePolicy = "self" | "help-desk";

export interface AppConfig {
  name: string; // the deployment's name, shown in the title bar
  helpUrl: string | null;
  helpText: string;
  move: MovePolicy;
}

export const DEFAULT_CONFIG: AppConfig = { name: "", helpUrl: null, helpText: "Help", move: "self" };

// Help may be a web page over HTTPS, a mail address or a telephone number;
// never a script.
function safeHelpUrl(value: string, base: string): string | null {
  let url: URL;
  try {
    url = new URL(value, base);
  } catch {
    return null;
  }
  return ["https:", "mailto:", "tel:"].includes(url.protocol) || (url.origin === new URL(base).origin) ? url.href : null;
}

const text = (v: unknown, max: number) => (typeof v === "string" && v.trim() !== "" && v.length <= max ? v.trim() : null);

export function parseConfig(value: unknown, base: string): { config: AppConfig; problems: string[] } {
  const config = { ...DEFAULT_CONFIG };
  const problems: string[] = [];
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return { config, problems: ["config.json is not a JSON object"] };
  }
  const v = value as Record<string, unknown>;
  if (v.name !== undefined) {
    const name = text(v.name, 80);
    if (name) config.name = name;
    else problems.push("name: text of at most 80 characters");
  }
  if (v.help !== undefined) {
    const help = v.help as Record<string, unknown> | null;
    const url = typeof help?.url === "string" ? safeHelpUrl(help.url, base) : null;
    if (url) config.helpUrl = url;
    else problems.push("help.url: an https:, mailto: or tel: address");
    if (help?.text !== undefined) {
      const label = text(help.text, 60);
      if (label) config.helpText = label;
      else problems.push("help.text: text of at most 60 characters");
    }
  }
  if (v.move !== undefined) {
    if (v.move === "self" || v.move === "help-desk") config.move = v.move;
    else {
      // Unreadable, the stricter choice holds.
      config.move = "help-desk";
      problems.push('move: "self" or "help-desk"');
    }
  }
  for (const key of Object.keys(v)) if (!["name", "help", "move"].includes(key)) problems.push(`${key}: not a setting`);
  return { config, problems };
}
