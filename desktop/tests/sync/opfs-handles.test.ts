// The private-storage layer over an in-memory private file system whose
// handles, like the browser's, name a path: counts the calls that would each
// be a round trip to the browser process, and checks that kept folder
// handles never outlive their folders.
import { beforeEach, expect, test, vi } from "vitest";
import { OpfsVaultIO, opfsStorage } from "../../src/sync/opfs";

type Node = { kind: "directory"; kids: Map<string, Node> } | { kind: "file"; data: string; mtime: number };
let tree: Node;
let calls: string[];
/** Runs as a snapshot is read: stands for a write landing from elsewhere. */
let beforeRead: ((path: string[]) => void) | null;

function notFound(): Error {
  return Object.assign(new Error("not found"), { name: "NotFoundError" });
}

function at(path: string[]): Node {
  let n: Node = tree;
  for (const p of path) {
    if (n.kind !== "directory") throw notFound();
    const next = n.kids.get(p);
    if (!next) throw notFound();
    n = next;
  }
  return n;
}

function dirHandle(path: string[]): unknown {
  const self = (): Map<string, Node> => {
    const n = at(path);
    if (n.kind !== "directory") throw notFound();
    return n.kids;
  };
  return {
    kind: "directory",
    name: path[path.length - 1] ?? "",
    async getDirectoryHandle(name: string, opts?: { create?: boolean }) {
      calls.push("getDirectoryHandle");
      const kids = self();
      if (!kids.has(name)) {
        if (!opts?.create) throw notFound();
        kids.set(name, { kind: "directory", kids: new Map() });
      }
      if (kids.get(name)!.kind !== "directory") throw Object.assign(new Error("type"), { name: "TypeMismatchError" });
      return dirHandle([...path, name]);
    },
    async getFileHandle(name: string, opts?: { create?: boolean }) {
      calls.push("getFileHandle");
      const kids = self();
      if (!kids.has(name)) {
        if (!opts?.create) throw notFound();
        kids.set(name, { kind: "file", data: "", mtime: 1 });
      }
      if (kids.get(name)!.kind !== "file") throw Object.assign(new Error("type"), { name: "TypeMismatchError" });
      return fileHandle([...path, name]);
    },
    async removeEntry(name: string) {
      calls.push("removeEntry");
      if (!self().delete(name)) throw notFound();
    },
    async *entries() {
      calls.push("entries");
      for (const [name, n] of self()) yield [name, n.kind === "directory" ? dirHandle([...path, name]) : fileHandle([...path, name])];
    },
  };
}

function fileHandle(path: string[]): unknown {
  const parent = path.slice(0, -1);
  const name = path[path.length - 1];
  return {
    kind: "file",
    name,
    async getFile() {
      calls.push("getFile");
      const n = at(path);
      if (n.kind !== "file") throw notFound();
      // Like the browser's snapshot: unreadable once the file was replaced.
      const body = async () => {
        beforeRead?.(path);
        if (at(path) !== n) throw Object.assign(new Error("replaced"), { name: "NotReadableError" });
        return n.data;
      };
      return { text: body, arrayBuffer: async () => new TextEncoder().encode(await body()).buffer, size: n.data.length, lastModified: n.mtime };
    },
    async createWritable() {
      calls.push("createWritable");
      at(path);
      let data = "";
      return {
        write: async (d: string) => {
          calls.push("write");
          data += d;
        },
        close: async () => {
          calls.push("close");
          const dir = at(parent);
          if (dir.kind !== "directory") throw notFound();
          dir.kids.set(name, { kind: "file", data, mtime: 2 });
        },
      };
    },
  };
}

beforeEach(() => {
  tree = { kind: "directory", kids: new Map() };
  calls = [];
  beforeRead = null;
  vi.stubGlobal("navigator", { storage: { getDirectory: async () => (calls.push("getDirectory"), dirHandle([])) } });
});

test("after the first operation, a write is four calls and a read or existence test two, at any depth", async () => {
  const io = new OpfsVaultIO(() => ({ id: 3, localPath: "opfs://3" }));
  await io.write("", "a/b/c/d.md", "first");
  calls = [];
  await io.write("", "a/b/c/e.md", "second");
  expect(calls).toEqual(["getFileHandle", "createWritable", "write", "close"]);
  calls = [];
  expect(await io.read("", "a/b/c/d.md")).toBe("first");
  expect(await io.exists("", "a/b/c/e.md")).toBe(true);
  expect(calls).toEqual(["getFileHandle", "getFile", "getFileHandle"]);
  // A listing reaches every folder once, and keeps what it met for later.
  await io.write("", "x/y.md", "y");
  await opfsStorage.removeDir("vault-3");
  await io.write("", "p/q/r.md", "r");
  calls = [];
  expect(await io.list("")).toEqual(["p/q/r.md"]);
  expect(calls.filter((c) => c === "entries").length).toBe(3);
});

test("kept handles of removed folders: reads fail as not found, writes recreate, missing files stay missing", async () => {
  const io = new OpfsVaultIO(() => ({ id: 4, localPath: "opfs://4" }));
  await io.write("", "a/b/x.md", "1");
  const vault = at(["vault-4"]);
  if (vault.kind === "directory") vault.kids.delete("a");
  await expect(io.read("", "a/b/x.md")).rejects.toMatchObject({ name: "NotFoundError" });
  expect(await io.exists("", "a/b/x.md")).toBe(false);
  await expect(io.remove("", "a/b/x.md")).rejects.toMatchObject({ name: "NotFoundError" });
  await io.write("", "a/b/y.md", "2");
  expect(await io.list("")).toEqual(["a/b/y.md"]);
  // The whole vault directory gone behind the layer's back: recreated on the next write.
  tree = { kind: "directory", kids: new Map() };
  await io.write("", "a/z.md", "3");
  expect(await io.list("")).toEqual(["a/z.md"]);
  // A missing file under kept folders is looked for once more over fresh lookups, no more.
  calls = [];
  expect(await io.exists("", "a/none.md")).toBe(false);
  expect(calls).toEqual(["getFileHandle", "getDirectoryHandle", "getDirectoryHandle", "getFileHandle"]);
});

test("a file replaced while it is read gives the new text whole; one that never settles fails as unreadable, one removed as missing", async () => {
  const io = new OpfsVaultIO(() => ({ id: 5, localPath: "opfs://5" }));
  await io.write("", "n.md", "old");
  const replace = (data: string, times: number) => (path: string[]) => {
    if (times-- <= 0) return;
    const dir = at(path.slice(0, -1));
    if (dir.kind === "directory") dir.kids.set(path[path.length - 1], { kind: "file", data, mtime: 3 });
  };
  beforeRead = replace("new", 1);
  expect(await io.read("", "n.md")).toBe("new");
  beforeRead = replace("newer", 3);
  expect(new TextDecoder().decode(await io.readBinary("", "n.md"))).toBe("newer");
  beforeRead = replace("always", Infinity);
  await expect(io.read("", "n.md")).rejects.toMatchObject({ name: "NotReadableError" });
  // Removed while read: missing, as a read of a missing file is.
  beforeRead = (path) => {
    const dir = at(path.slice(0, -1));
    if (dir.kind === "directory") dir.kids.delete(path[path.length - 1]);
  };
  await expect(io.read("", "n.md")).rejects.toMatchObject({ name: "NotFoundError" });
});
