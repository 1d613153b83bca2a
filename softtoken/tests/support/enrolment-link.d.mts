export function newActivationCode(): string;
export interface EnrolmentOptions { token: string; label?: string; seed: Uint8Array; exp: number; code: string; iter?: number }
export function enrolmentPayload(options: EnrolmentOptions): string;
export function enrolmentLink(appUrl: string, options: EnrolmentOptions): string;
