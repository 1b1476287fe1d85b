// Time, size and source labels shared by the history panel and the trash view.

const two = (n: number) => String(n).padStart(2, "0");

function valid(ms: unknown): ms is number {
  return typeof ms === "number" && Number.isFinite(ms) && !Number.isNaN(new Date(ms).getTime());
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "刚才", "N 分钟前", "今天 hh:mm", "昨天 hh:mm", "M月D日 hh:mm" or "YYYY年M月D日 hh:mm"; empty for an invalid time. */
export function relativeTime(ms: number, now: number = Date.now()): string {
  if (!valid(ms) || !valid(now)) return "";
  const age = now - ms;
  if (age >= 0 && age < 60_000) return "刚才";
  if (age >= 0 && age < 3_600_000) return Math.floor(age / 60_000) + " 分钟前";
  const t = new Date(ms);
  const n = new Date(now);
  const hm = two(t.getHours()) + ":" + two(t.getMinutes());
  if (sameDay(t, n)) return "今天 " + hm;
  if (sameDay(t, new Date(now - 86_400_000))) return "昨天 " + hm;
  const md = t.getMonth() + 1 + "月" + t.getDate() + "日 " + hm;
  return t.getFullYear() !== n.getFullYear() ? t.getFullYear() + "年" + md : md;
}

/** Local "YYYY-MM-DD HH:MM:SS"; empty for an invalid time. */
export function fullTime(ms: number): string {
  if (!valid(ms)) return "";
  const t = new Date(ms);
  return (
    t.getFullYear() +
    "-" +
    two(t.getMonth() + 1) +
    "-" +
    two(t.getDate()) +
    " " +
    two(t.getHours()) +
    ":" +
    two(t.getMinutes()) +
    ":" +
    two(t.getSeconds())
  );
}

/** "512 B", "1.5 KB", "2.0 MB"; empty when the size is unknown. */
export function sizeLabel(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1_048_576) return (bytes / 1024).toFixed(1) + " KB";
  return (bytes / 1_048_576).toFixed(1) + " MB";
}

export interface SourceOf {
  kind: "local" | "cloud";
  version?: number;
  mine?: boolean;
  deleted?: boolean;
}

/** "本机快照" or "云端 vN · 这台设备 / 另一台设备 / 删除". */
export function sourceLabel(e: SourceOf): string {
  if (e.kind === "local") return "本机快照";
  const head = "云端 v" + (e.version ?? "?") + " · ";
  if (e.deleted) return head + "删除";
  return head + (e.mine ? "这台设备" : "另一台设备");
}
