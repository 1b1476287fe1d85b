import { describe, expect, test } from "vitest";
import { readShellFile, type LarkoShell } from "../../src/sync/shell";

// A shell whose file calls are recorded; `raw` gives it the raw-bytes path.
function fakeShell(raw: boolean, fail?: string) {
  const calls: string[] = [];
  const shell = {
    os: "linux",
    listen: async () => () => undefined,
    invoke: async (cmd: string, args: { path: string }, plugin: string) => {
      calls.push(`invoke ${plugin}.${cmd} ${args.path}`);
      if (fail) throw fail;
      return "AP+A"; // 0x00 0xff 0x80
    },
    files: raw
      ? {
          read: async (p: string) => {
            calls.push(`read ${p}`);
            if (fail) throw fail;
            return new Uint8Array([0, 255, 128]);
          },
          write: async () => undefined,
          tree: async () => [],
        }
      : undefined,
  } as unknown as LarkoShell;
  return { shell, calls };
}

describe("readShellFile", () => {
  test.each([
    { raw: true, call: "read /v/a.png" },
    { raw: false, call: "invoke fs.read_file /v/a.png" },
  ])("bytes come through the raw path when the shell has one (raw $raw)", async ({ raw, call }) => {
    const { shell, calls } = fakeShell(raw);
    expect(Array.from(await readShellFile(shell, "/v/a.png"))).toEqual([0, 255, 128]);
    expect(calls).toEqual([call]);
  });

  test.each([true, false])("the shell's refusal arrives as an Error with its text (raw %s)", async (raw) => {
    const { shell } = fakeShell(raw, "forbidden path: /etc/passwd");
    await expect(readShellFile(shell, "/etc/passwd")).rejects.toThrow(new Error("forbidden path: /etc/passwd"));
  });
});
