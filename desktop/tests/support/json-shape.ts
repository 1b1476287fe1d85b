// The shape of a JSON value: its keys and kinds, whole numbers told apart
// from fractions, a list by its first item. Two payloads that a plugin reads
// the same way have the same shape.
export function shape(v: unknown): unknown {
  if (Array.isArray(v)) return v.length === 0 ? [] : [shape(v[0])];
  if (v === null) return "null";
  if (typeof v === "number") return Number.isInteger(v) ? "int" : "float";
  if (typeof v === "object") return Object.fromEntries(Object.entries(v as object).sort().map(([k, x]) => [k, shape(x)]));
  return typeof v;
}
