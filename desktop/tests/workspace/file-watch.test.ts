import { afterEach, expect, test, vi } from "vitest";
import { DesktopVaultIO } from "../../src/sync/desktop-io";
import type { LarkoShell } from "../../src/sync/shell";
import { watchEventIgnored, watchFolder } from "../../src/workspace/fileWatch";

afterEach(() => {
  delete (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
  vi.restoreAllMocks();
});

test.each([
  [{ paths: ["/v/.larko/history/a.md"] }, true],
  [{ paths: ["C:\\v\\.larko\\cache\\content.json", "/v/.larko/x"] }, true],
  [{ paths: ["/v/.larko/x", "/v/a.md"] }, false],
  [{ paths: [] }, false],
  [{}, false],
  [null, false],
])("event %j ignored: %s", (payload, want) => {
  expect(watchEventIgnored(payload)).toBe(want);
});

function fakeShell(opts: { failWatch?: boolean; permit?: Promise<void> } = {}) {
  const calls: string[] = [];
  let handler: ((p: unknown) => void) | null = null;
  let resolveWatch!: (v: { rid: number }) => void;
  const shell = {
    os: "linux",
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>, plugin?: string) => {
      calls.push(`${plugin ?? ""}.${cmd}`);
      if (cmd === "allow_vault_path") {
        await opts.permit;
        calls.push("permitted");
        return null;
      }
      if (cmd === "watch") {
        if (opts.failWatch) throw "watch failed: not permitted";
        expect(args).toEqual({ paths: ["/vault"], recursive: true, delayMs: 800 });
        return new Promise((r) => (resolveWatch = r));
      }
      return null;
    }),
    listen: vi.fn(async (event: string, h: (p: unknown) => void) => {
      calls.push(`listen ${event}`);
      handler = h;
      return () => calls.push("unlisten");
    }),
  };
  (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = shell;
  return { calls, fire: (p: unknown) => handler?.(p), start: (rid: number) => resolveWatch({ rid }) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test("events other than the interface's own reach the callback; stop closes the watch", async () => {
  const s = fakeShell();
  const onChange = vi.fn();
  const stop = watchFolder("/vault", onChange);
  await settle();
  s.start(7);
  await settle();
  s.fire({ paths: ["/vault/.larko/history/x"] });
  s.fire({ paths: ["/vault/a.md"] });
  s.fire({});
  expect(onChange).toHaveBeenCalledTimes(2);
  stop();
  await settle();
  expect(s.calls).toEqual([".allow_vault_path", "permitted", "fs.watch", "listen fs-watch:7", "unlisten", "resources.close"]);
});

test("a watch stopped while starting is closed once it has started", async () => {
  const s = fakeShell();
  const stop = watchFolder("/vault", vi.fn());
  await settle();
  stop();
  s.start(9);
  await settle();
  expect(s.calls).toEqual([".allow_vault_path", "permitted", "fs.watch", "resources.close"]);
});

test("the watch starts only once the shell permitted the folder, and not at all when stopped before", async () => {
  let permit!: () => void;
  const s = fakeShell({ permit: new Promise<void>((r) => (permit = r)) });
  watchFolder("/vault", vi.fn());
  await settle();
  expect(s.calls).toEqual([".allow_vault_path"]);
  permit();
  await settle();
  expect(s.calls).toEqual([".allow_vault_path", "permitted", "fs.watch"]);

  const late = fakeShell();
  const stop = watchFolder("/vault", vi.fn());
  stop();
  await settle();
  expect(late.calls).toEqual([".allow_vault_path", "permitted"]);
});

test("a watch that cannot start only warns", async () => {
  fakeShell({ failWatch: true });
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  watchFolder("/vault", vi.fn());
  await settle();
  expect(warn).toHaveBeenCalledWith("文件监听未启用", "watch failed: not permitted");
});

test("a listing made as the callback runs already knows the reported change; once stopped, listings walk the tree again", async () => {
  const s = fakeShell();
  // The folder's files behind the shell's tree listing and stat.
  const files = new Map<string, { size: number; mtime: number }>([["a.md", { size: 1, mtime: 100 }]]);
  let trees = 0;
  const shell = (globalThis as { __LARKO_SHELL__?: Record<string, unknown> }).__LARKO_SHELL__!;
  const invoke = shell.invoke as (cmd: string, args?: Record<string, unknown>, plugin?: string) => Promise<unknown>;
  shell.invoke = async (cmd: string, args?: Record<string, unknown>, plugin?: string) => {
    if (cmd !== "stat") return invoke(cmd, args, plugin);
    const f = files.get(String(args?.path).slice("/vault/".length));
    if (!f) throw "stat failed: No such file or directory (os error 2)";
    return { isFile: true, isDirectory: false, isSymlink: false, ...f };
  };
  shell.files = {
    tree: async () => {
      trees++;
      return [...files].map(([path, f]) => ({ path, ...f }));
    },
  };
  const io = new DesktopVaultIO(() => shell as unknown as LarkoShell, "/");
  const listed: string[][] = [];
  const stop = watchFolder("/vault", () => void io.listMeta("/vault").then((m) => listed.push(m.map((x) => `${x.path} ${x.mtime}`))));
  await settle();
  s.start(7);
  await settle();
  await io.listMeta("/vault");
  files.set("a.md", { size: 2, mtime: 200 });
  files.set("b.md", { size: 3, mtime: 300 });
  s.fire({ paths: ["/vault/a.md", "/vault/b.md"] });
  await vi.waitFor(() => expect(listed).toHaveLength(1), { timeout: 30_000 });
  expect(listed[0].sort()).toEqual(["a.md 200", "b.md 300"]);
  expect(trees).toBe(1);
  stop();
  await settle();
  files.set("c.md", { size: 1, mtime: 400 });
  expect((await io.listMeta("/vault")).map((x) => x.path).sort()).toEqual(["a.md", "b.md", "c.md"]);
  expect(trees).toBe(2);
});

test("a watch that reports it can no longer see every folder is closed, and listings walk the folder again", async () => {
  const s = fakeShell();
  let trees = 0;
  const shell = (globalThis as { __LARKO_SHELL__?: Record<string, unknown> }).__LARKO_SHELL__!;
  const invoke = shell.invoke as (cmd: string, args?: Record<string, unknown>, plugin?: string) => Promise<unknown>;
  shell.invoke = async (cmd: string, args?: Record<string, unknown>, plugin?: string) => {
    if (cmd !== "stat") return invoke(cmd, args, plugin);
    throw "stat failed: No such file or directory (os error 2)";
  };
  shell.files = {
    tree: async () => {
      trees++;
      return [{ path: "a.md", size: 1, mtime: 100 }];
    },
  };
  const io = new DesktopVaultIO(() => shell as unknown as LarkoShell, "/");
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  const onChange = vi.fn();
  const stop = watchFolder("/vault", onChange);
  await settle();
  s.start(7);
  await settle();
  await io.listMeta("/vault");
  await io.listMeta("/vault");
  expect(trees).toBe(1);
  s.fire({ paths: ["/vault/new"], error: "watch failed: File name too long (os error 36)" });
  await settle();
  expect(onChange).toHaveBeenCalledTimes(1);
  expect(warn).toHaveBeenCalledWith("文件监听已中断", "watch failed: File name too long (os error 36)");
  expect(s.calls.slice(-2)).toEqual(["unlisten", "resources.close"]);
  await io.listMeta("/vault");
  await io.listMeta("/vault");
  expect(trees).toBe(3);
  // Stopping later closes nothing twice.
  stop();
  await settle();
  expect(s.calls.filter((c) => c === "resources.close")).toHaveLength(1);
});
