import { ApiError } from "../sync/api";

/** The displayed text of a failure: "code: message" for server errors, else the message. */
export function errText(e: unknown): string {
  if (e instanceof ApiError) return `${e.code}: ${e.message}`;
  if (e instanceof Error) return e.message;
  return String(e);
}
