// Line diff from an old text to a new one (longest common subsequence of
// lines, deletions first on ties). Texts of more than 400 lines are not
// compared line by line: two summary rows keep the page responsive.

export interface DiffRow {
  kind: "same" | "del" | "add";
  text: string;
}

export const DIFF_MAX_LINES = 400;

export function lineDiff(oldText: string, newText: string): DiffRow[] {
  const a = oldText.split("\n");
  const b = newText.split("\n");
  if (a.length > DIFF_MAX_LINES || b.length > DIFF_MAX_LINES) {
    return [
      { kind: "del", text: "（原文 " + a.length + " 行，太长不逐行比对）" },
      { kind: "add", text: "（结果 " + b.length + " 行，切到「结果」页看全文）" },
    ];
  }
  // Lines become small numbers first, so the table compares numbers, not long strings.
  const ids = new Map<string, number>();
  const idOf = (s: string) => {
    let id = ids.get(s);
    if (id === undefined) ids.set(s, (id = ids.size));
    return id;
  };
  const x = a.map(idOf);
  const y = b.map(idOf);
  const n = x.length;
  const m = y.length;
  const w = m + 1;
  // L[i][j]: the LCS length of x[i…] and y[j…].
  const L = new Uint16Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * w + j] = x[i] === y[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  const rows: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) {
      rows.push({ kind: "same", text: a[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      rows.push({ kind: "del", text: a[i++] });
    } else {
      rows.push({ kind: "add", text: b[j++] });
    }
  }
  while (i < n) rows.push({ kind: "del", text: a[i++] });
  while (j < m) rows.push({ kind: "add", text: b[j++] });
  return rows;
}
