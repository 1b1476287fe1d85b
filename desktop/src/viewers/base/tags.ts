// A note's tags as written: the front matter's `tags` list, then inline
// "#tag" marks anywhere in the text; each once, in order of first finding.

const INLINE = /(?:^|[\s(（【])#([^\s#.,;:!?，。；：！？)）】]+)/gmu;

function frontMatterTags(text: string): string[] {
  if (!text.startsWith("---\n")) return [];
  const end = text.indexOf("\n---", 3);
  if (end < 0) return [];
  const lines = text.slice(4, end).split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const m = /^tags:(.*)$/.exec(lines[i]);
    if (!m) continue;
    const rest = m[1].trim();
    if (rest.startsWith("[")) {
      const inner = rest.slice(1, rest.includes("]") ? rest.indexOf("]") : undefined);
      for (const raw of inner.split(",")) {
        const t = raw.trim().replace(/^['"]/, "").replace(/['"]$/, "");
        if (t) out.push(t);
      }
    } else if (rest === "") {
      for (let j = i + 1; j < lines.length; j++) {
        if (/^[A-Za-z0-9_]+:/.test(lines[j])) break;
        const t = lines[j].replace(/^[-\s]+/, "").trim();
        if (t) out.push(t);
      }
    }
    break;
  }
  return out;
}

export function extractTags(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (t: string) => {
    if (!seen.has(t)) {
      seen.add(t);
      out.push(t);
    }
  };
  frontMatterTags(text).forEach(add);
  for (const m of text.matchAll(INLINE)) if (!/^\d+$/.test(m[1])) add(m[1]);
  return out;
}
