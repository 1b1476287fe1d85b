// The account file the server's deploy script writes ("LarkoNote-账号.txt"):
// one "label: value" item per line. Only three labels are read; everything
// else in the file is ignored, whatever it holds.

export const ACCOUNT_FILE_NAME = "LarkoNote-账号.txt";

export interface AccountFileValues {
  server?: string;
  email?: string;
  password?: string;
}

const LABELS: [keyof AccountFileValues, string][] = [
  ["server", "服务器地址"],
  ["email", "账号"],
  ["password", "密码"],
];

/** The value after the first colon (ASCII or full-width, whichever comes first), trimmed. */
function valueOf(line: string): string | undefined {
  const a = line.indexOf(":");
  const b = line.indexOf("：");
  const at = a < 0 ? b : b < 0 ? a : Math.min(a, b);
  if (at < 0) return undefined;
  return line.slice(at + 1).trim();
}

/**
 * Reads the three labelled values. For each label the first line that, trimmed,
 * begins with it counts; a line without a colon gives no value.
 */
export function parseAccountFile(text: string): AccountFileValues {
  const lines = String(text ?? "")
    .split("\n")
    .map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  const out: AccountFileValues = {};
  for (const [key, label] of LABELS) {
    const line = lines.find((l) => l.trim().startsWith(label));
    if (line === undefined) continue;
    const v = valueOf(line);
    if (v !== undefined) out[key] = v;
  }
  return out;
}

/** True when the file gave at least one of the three values. */
export function foundAny(v: AccountFileValues): boolean {
  return v.server !== undefined || v.email !== undefined || v.password !== undefined;
}
