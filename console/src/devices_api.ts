// The console API's device routes: a lost device replaced, bulk enrolment,
// changes to many tokens, and the record key's status. The answers of the
// first two hold one-time secrets (links, activation codes): the screens
// keep them in memory only, until the hand-over is done.
import { request } from "./api";

export interface QrModules {
  size: number;
  quiet_zone: number;
  rows: string[]; // "1" dark, "0" light, one string a row
}

export interface Replacement {
  token: string;
  label: string;
  expires: string;
  link: string;
  qr: QrModules;
  activation_code: string;
}

export interface EnrolResult {
  line: number;
  token: string;
  outcome: string;
  problem?: string;
  link?: string;
  activation_code?: string;
  expires?: string;
}

export type BulkAction = "unlock" | "disable" | "enable";

export interface BulkResult {
  token: string;
  outcome: string;
}

export interface KeyCount {
  file: string | null;
  records: number;
}

export interface KeyStatus {
  current: KeyCount;
  previous: KeyCount | null;
  held_back: boolean;
  neither: string[];
  advice: string | null;
}

// The service takes at most this many entries a bulk enrolment request.
export const enrolLinesPerRequest = 10;

export const devicesApi = {
  replace: (id: string) => request<Replacement>("POST", `tokens/${encodeURIComponent(id)}/replace`),
  enrol: (list: string) => request<{ results: EnrolResult[]; enrolled: number }>("POST", "enrolments", { list }),
  bulk: (action: BulkAction, tokens: string[]) =>
    request<{ action: BulkAction; results: BulkResult[]; done: number }>("POST", "bulk", { action, tokens: tokens.join(" ") }),
  keys: () => request<KeyStatus>("GET", "keys"),
};
