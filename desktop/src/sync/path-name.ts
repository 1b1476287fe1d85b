// One vault path as one file-name segment, for history snapshot folders and
// trash entries. "/" becomes "__" as in the names older versions wrote, and a
// "_" of the path itself becomes "_-", so "a__b.md" ("a_-_-b.md") and "a/b.md"
// ("a__b.md") get different names. Paths without "_" keep the exact name older
// versions gave them; an old name that is not a valid new one (a lone "_"
// followed by anything else) is read the old way.

/** The single-segment name of a vault path. */
export function encodePathName(path: string): string {
  return path.replace(/_/g, "_-").replace(/\//g, "__");
}

/** The name older versions gave a path: every "/" as "__". */
export function legacyPathName(path: string): string {
  return path.split("/").join("__");
}

/** The vault path a name stands for; names that are not valid new names are read the old way. */
export function decodePathName(name: string): string {
  let out = "";
  for (let i = 0; i < name.length; i++) {
    const c = name[i];
    if (c !== "_") {
      out += c;
      continue;
    }
    const next = name[i + 1];
    if (next === "_") out += "/";
    else if (next === "-") out += "_";
    else return name.split("__").join("/");
    i++;
  }
  return out;
}

/**
 * The names under which a path's items may be stored: the current name, and
 * the old one when an old reader would have given it to this path and it is
 * not some other path's current name.
 */
export function pathNames(path: string): string[] {
  const name = encodePathName(path);
  const old = legacyPathName(path);
  return old !== name && decodePathName(old) === path ? [name, old] : [name];
}
