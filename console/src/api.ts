// The console's JSON API, as the service answers it under /console/api/.
// The session is an HttpOnly cookie the page never sees; every change sends
// the session's CSRF token, which the page keeps in memory only.

export type Role = "admin" | "helpdesk" | "auditor";

export interface Session {
  name: string;
  role: Role;
  csrf: string;
}

export interface TokenSummary {
  token: string;
  label: string;
  owner: string | null;
  disabled: boolean;
  pending: boolean;
  failures: number;
  locked: boolean;
}

export interface ConsoleAction {
  account: string;
  role: string;
  action: string;
  target: string;
}

export interface LoggedEvent {
  time: string;
  token: string;
  export: string;
  result: string;
  reason: string | null;
  explained: string;
  front_end: string | null;
  peer: string | null;
  nas: string | null;
  calling_station: string | null;
  pam_service: string | null;
  pam_rhost: string | null;
  pam_tty: string | null;
  console?: ConsoleAction;
}

export interface TokenDetail {
  token: string;
  label: string;
  disabled: boolean;
  pending: boolean;
  damaged: boolean;
  failures: number;
  last_failure: string | null;
  refused_for: number;
  pin_set: boolean;
  owner: string | null;
  events: LoggedEvent[];
}

export interface UserToken {
  token: string;
  label: string;
  state: "enabled" | "disabled" | "pending" | "expired" | "damaged";
  failures: number;
  locked: boolean;
  pin_set: boolean;
}

export interface UserDetail {
  user: string;
  owns_tokens: boolean;
  damaged: boolean;
  failures: number;
  locked: boolean;
  refused_for: number;
  pin_set: boolean;
  backup_codes_left: number;
  last_login: string | null;
  last_failure: string | null;
  tokens: UserToken[];
  events: LoggedEvent[];
}

export interface Account {
  name: string;
  role: Role;
  token: string;
  damaged: boolean;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

let csrf = "";

export function setCsrf(token: string): void {
  csrf = token;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (method !== "GET") headers["X-CSRF-Token"] = csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const init: RequestInit = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) init.body = JSON.stringify(body);
  const answer = await fetch(`/console/api/${path}`, init);
  const text = await answer.text();
  const parsed: unknown = text === "" ? {} : JSON.parse(text);
  if (!answer.ok) {
    const message =
      typeof parsed === "object" && parsed !== null && "error" in parsed && typeof parsed.error === "string"
        ? parsed.error
        : `the service answered ${answer.status}`;
    throw new ApiError(answer.status, message);
  }
  return parsed as T;
}

const segment = (text: string): string => encodeURIComponent(text);

export const api = {
  login: (name: string, password: string, passcode: string) =>
    request<Session>("POST", "login", { name, password, passcode }),
  session: () => request<Session>("GET", "session"),
  logout: () => request<unknown>("POST", "logout"),
  search: (q: string, after: string) =>
    request<{ tokens: TokenSummary[]; next: string | null }>(
      "GET",
      `tokens?q=${encodeURIComponent(q)}&after=${encodeURIComponent(after)}&limit=25`,
    ),
  token: (id: string) => request<TokenDetail>("GET", `tokens/${segment(id)}`),
  change: (id: string, action: "unlock" | "disable" | "enable") =>
    request<unknown>("POST", `tokens/${segment(id)}/${action}`),
  deleteToken: (id: string) => request<unknown>("DELETE", `tokens/${segment(id)}`),
  user: (name: string) => request<UserDetail>("GET", `users/${segment(name)}`),
  unlockUser: (name: string) => request<{ cleared: number }>("POST", `users/${segment(name)}/unlock`),
  setPin: (name: string, pin: string) =>
    request<{ users_pin: boolean }>("POST", `users/${segment(name)}/pin`, { pin }),
  clearPin: (name: string) => request<{ had_pin: boolean }>("POST", `users/${segment(name)}/pin/clear`),
  backupCodes: (name: string) => request<{ codes: string[] }>("POST", `users/${segment(name)}/backup-codes`),
  resync: (token: string, first: string, next: string) =>
    request<{ resynchronised: boolean }>("POST", `tokens/${segment(token)}/resync`, { first, next }),
  audit: () => request<{ events: LoggedEvent[] }>("GET", "audit"),
  accounts: () => request<{ accounts: Account[] }>("GET", "accounts"),
  addAccount: (name: string, role: Role, token: string, password: string) =>
    request<unknown>("POST", "accounts", { name, role, token, password }),
  setRole: (name: string, role: Role) => request<unknown>("POST", `accounts/${segment(name)}/role`, { role }),
  removeAccount: (name: string) => request<unknown>("DELETE", `accounts/${segment(name)}`),
};
