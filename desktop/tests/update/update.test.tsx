// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { LarkoShell } from "../../src/sync/shell";
import { DISMISSED_KEY, PROGRESS_EVENT, feedCheck, findUpdate, isNewer, type UpdateEnv } from "../../src/update/service";
import { SILENT_CHECK_MS, useUpdater, type UpdaterService } from "../../src/update/useUpdater";
import type { ConfirmOptions } from "../../src/workspace/dialogs";
import { flush, mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

function env(over: Partial<UpdateEnv> = {}): UpdateEnv {
  return { shell: null, mobile: false, fetch: vi.fn() as unknown as typeof fetch, version: "0.11.40", log: () => undefined, ...over };
}

function shellWith(handlers: Record<string, (a?: Record<string, unknown>) => unknown>) {
  const listeners = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  const shell: LarkoShell = {
    os: "linux",
    async invoke<T>(cmd: string, args?: Record<string, unknown>, plugin?: string) {
      calls.push((plugin ? plugin + "." : "") + cmd);
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return (await h(args)) as T;
    },
    async listen(event, fn) {
      listeners.set(event, fn);
      return () => listeners.delete(event);
    },
  };
  return { shell, calls, emit: (e: string, p: unknown) => listeners.get(e)?.(p) };
}

describe("versions and the feed", () => {
  test("version order", () => {
    const cases: [string, string, boolean][] = [
      ["0.11.41", "0.11.40", true],
      ["0.11.40", "0.11.40", false],
      ["0.11.40-2", "0.11.40", true],
      ["1.2.0-beta", "1.2.0", false],
      ["0.11.9", "0.11.40", false],
      ["0.12", "0.11.99", true],
    ];
    for (const [a, b, want] of cases) expect(isNewer(a, b), `${a} vs ${b}`).toBe(want);
  });

  test("the phone's feed check reads tag_name; every failure is no update", async () => {
    const answer = (status: number, body: unknown) =>
      vi.fn(async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;
    expect(await feedCheck(env({ fetch: answer(200, { tag_name: "v0.11.41" }) }))).toEqual({ version: "0.11.41" });
    expect(await feedCheck(env({ fetch: answer(200, { tag_name: " 0.11.40 " }) }))).toBeNull();
    expect(await feedCheck(env({ fetch: answer(404, { tag_name: "v9" }) }))).toBeNull();
    expect(await feedCheck(env({ fetch: answer(200, {}) }))).toBeNull();
    const failing = vi.fn(async () => {
      throw new Error("offline");
    }) as unknown as typeof fetch;
    expect(await feedCheck(env({ fetch: failing }))).toBeNull();
    const f = answer(200, { tag_name: "v1" });
    await feedCheck(env({ fetch: f }));
    expect((f as unknown as { mock: { calls: unknown[][] } }).mock.calls[0][1]).toEqual({
      headers: { Accept: "application/vnd.github+json" },
    });
  });

  test("in a browser there is nothing to find; the desktop asks the shell's updater", async () => {
    expect(await findUpdate(env())).toBeNull();
    const { shell } = shellWith({ check: () => ({ version: "0.11.41", notes: "n", currentVersion: "0.11.40" }) });
    expect(await findUpdate(env({ shell }))).toEqual({ version: "0.11.41", notes: "n" });
    const { shell: bad } = shellWith({
      check: () => {
        throw "更新签名无效：签名的可信注释被改动过";
      },
    });
    await expect(findUpdate(env({ shell: bad }))).rejects.toBe("更新签名无效：签名的可信注释被改动过");
  });
});

describe("update service", () => {
  function Host(props: { deps: Parameters<typeof useUpdater>[0]; out: { svc?: UpdaterService } }) {
    props.out.svc = useUpdater(props.deps);
    return null;
  }

  function setup(e: UpdateEnv, answer: boolean | ((o: ConfirmOptions) => boolean)) {
    const toasts: [string, string | undefined][] = [];
    const asked: ConfirmOptions[] = [];
    const storage = window.localStorage;
    const out: { svc?: UpdaterService } = {};
    const deps = {
      confirm: async (o: ConfirmOptions) => {
        asked.push(o);
        return typeof answer === "function" ? answer(o) : answer;
      },
      toast: (msg: string, kind?: string) => toasts.push([msg, kind]),
      env: e,
      storage,
    };
    m = mount(<Host deps={deps} out={out} />);
    return { toasts, asked, out };
  }

  test("a manual check in a browser says the running version is the newest", async () => {
    const { toasts, asked, out } = setup(env(), false);
    await act(() => out.svc!.checkNow());
    expect(toasts).toEqual([["已是最新版本（v0.11.40）", "ok"]]);
    expect(asked).toEqual([]);
  });

  test("silent check after 3 s: offers, stores the declined version, skips it next time; a manual check offers it again", async () => {
    window.localStorage.removeItem(DISMISSED_KEY);
    vi.useFakeTimers();
    const { shell } = shellWith({ check: () => ({ version: "0.11.41", notes: "" }) });
    const { asked } = setup(env({ shell }), false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SILENT_CHECK_MS - 10);
    });
    expect(asked).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20);
    });
    await flush();
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatchObject({
      title: "发现新版本 v0.11.41",
      description: "当前版本 v0.11.40。更新将自动下载并重启应用。",
      okText: "立即更新",
      cancelText: "忽略此版本",
    });
    expect(window.localStorage.getItem(DISMISSED_KEY)).toBe("0.11.41");
    m!.unmount();
    m = null;
    const again = setup(env({ shell }), false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SILENT_CHECK_MS + 10);
    });
    await flush();
    expect(again.asked).toHaveLength(0);
    await act(() => again.out.svc!.checkNow());
    await flush();
    expect(again.asked).toHaveLength(1);
  });

  test("accepting downloads with progress; this build's refusal to install ends in the failure toast", async () => {
    window.localStorage.removeItem(DISMISSED_KEY);
    const fake = shellWith({});
    const { shell, calls } = fake;
    const handlers: Record<string, () => unknown> = {
      check: () => ({ version: "0.11.41" }),
      download_and_install: () => {
        fake.emit(PROGRESS_EVENT, { event: "Started", contentLength: 10 });
        fake.emit(PROGRESS_EVENT, { event: "Progress", chunkLength: 4 });
        fake.emit(PROGRESS_EVENT, { event: "Progress", chunkLength: 6 });
        throw "这个 Linux 版本不能自己安装更新，请通过系统的软件包管理器更新";
      },
    };
    shell.invoke = (async (cmd: string, _a?: Record<string, unknown>, plugin?: string) => {
      calls.push((plugin ? plugin + "." : "") + cmd);
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return h();
    }) as LarkoShell["invoke"];
    const { toasts, out } = setup(env({ shell }), true);
    await act(() => out.svc!.checkNow());
    await flush(10);
    expect(toasts).toEqual([
      ["正在下载更新…", "ok"],
      ["更新失败，可到 GitHub Releases 手动下载", "error"],
    ]);
    expect(out.svc!.updating).toBe(false);
    expect(out.svc!.progress).toBe(10);
    expect(calls).toEqual(["updater.check", "updater.check", "updater.download_and_install"]);
    expect(window.localStorage.getItem(DISMISSED_KEY)).toBe("0.11.41");
  });

  test("where the program cannot install, the offer says so and what to do before anything is downloaded", async () => {
    window.localStorage.removeItem(DISMISSED_KEY);
    const hint = "这个 Linux 版本不能自己安装更新，请通过系统的软件包管理器更新";
    const { shell, calls } = shellWith({ check: () => ({ version: "0.11.41", canInstall: false, installHint: hint }) });
    const opened: string[] = [];
    const { asked, toasts, out } = setup(env({ shell, openUrl: (u) => opened.push(u) }), true);
    await act(() => out.svc!.checkNow());
    await flush(10);
    expect(asked[0]).toMatchObject({ title: "发现新版本 v0.11.41", okText: "前往下载" });
    expect(asked[0].description).toContain(hint);
    expect(asked[0].description).not.toContain("自动下载并重启");
    expect(opened).toHaveLength(1);
    expect(calls).toEqual(["updater.check"]);
    expect(toasts).toEqual([]);
    expect(window.localStorage.getItem(DISMISSED_KEY)).toBe("0.11.41");
  });

  test("a failing manual check shows the failure toast; a silent one stays quiet", async () => {
    vi.useFakeTimers();
    const { shell } = shellWith({
      check: () => {
        throw "更新签名无效：签名不是用受信任的密钥做的（密钥编号不符）";
      },
    });
    const { toasts, out } = setup(env({ shell }), false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SILENT_CHECK_MS + 10);
    });
    expect(toasts).toEqual([]);
    await act(() => out.svc!.checkNow());
    expect(toasts).toEqual([["检查更新失败，请稍后重试或到 GitHub Releases 查看", "error"]]);
  });

  test("on a phone the offer sends the user to the download page", async () => {
    const fetchFn = vi.fn(async () => new Response(JSON.stringify({ tag_name: "v0.11.50" }))) as unknown as typeof fetch;
    const opened: string[] = [];
    const { shell } = shellWith({});
    const { asked, out } = setup(env({ shell, mobile: true, fetch: fetchFn, openUrl: (u) => opened.push(u) }), true);
    await act(() => out.svc!.checkNow());
    await flush();
    expect(asked[0]).toMatchObject({ okText: "前往下载", description: "当前版本 v0.11.40。安卓端请在浏览器中下载新 APK 安装。" });
    expect(opened).toHaveLength(1);
  });
});
