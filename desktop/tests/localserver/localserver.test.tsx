// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { MemoryKeyStore } from "../../src/sync/token-seal";
import { ApiError } from "../../src/sync/api";
import type { LarkoShell } from "../../src/sync/shell";
import { CRED_KEY, CredStore, generateCred, isLocalServerEmail, randomChars } from "../../src/localserver/credential";
import { isLoopbackUrl, localServerApi } from "../../src/localserver/commands";
import { ownServerDown } from "../../src/localserver/shared";
import { LocalServerController, type SessionOps } from "../../src/localserver/controller";
import { addressList, multiSubnet, portOf } from "../../src/localserver/Diagnostics";
import { LocalServerBlock } from "../../src/localserver/LocalServerBlock";
import { click, flush, mount, type Mounted } from "../workspace/support";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

/** A stand-in for the desktop shell's bridge: each command answers through its handler (a throw rejects). */
function fakeShell(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args?: Record<string, unknown>; plugin?: string }[] = [];
  const shell: LarkoShell = {
    os: "linux",
    async invoke<T>(cmd: string, args?: Record<string, unknown>, plugin?: string) {
      calls.push({ cmd, args, plugin });
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return (await h(args)) as T;
    },
    async listen() {
      return () => undefined;
    },
  };
  return { shell, calls };
}

class MemStorage implements Storage {
  m = new Map<string, string>();
  get length() {
    return this.m.size;
  }
  clear() {
    this.m.clear();
  }
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
}

/**
 * Lets the page's promises and timers run until `cond` holds. It gives up
 * after a number of turns of the event loop, not of milliseconds: a loaded
 * machine makes each turn slower, never the wait shorter than the work.
 */
async function until(cond: () => boolean, turns = 10_000) {
  for (let i = 0; !cond(); i++) {
    if (i >= turns) throw new Error("condition not reached");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 1));
    });
  }
}

const RUNNING = { running: true, url: "http://127.0.0.1:8080", lanUrl: "http://192.168.1.5:8080" };
const STOPPED = { running: false, url: "http://127.0.0.1:8080", lanUrl: "http://192.168.1.5:8080" };

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

describe("credential", () => {
  test("random characters: two base-36 digits a byte, the first of each pair 0 to 7", () => {
    expect(randomChars(6, () => new Uint8Array([0, 35, 255]))).toBe("000z73");
    const c = generateCred();
    expect(c.email).toMatch(/^me-[0-9a-z]{6}@larko\.local$/);
    expect(c.password).toMatch(/^[0-9a-z]{24}$/);
    expect(isLocalServerEmail(c.email)).toBe(true);
    expect(isLocalServerEmail("me@example.com")).toBe(false);
  });

  test("made once, kept sealed, a clear-text record rewritten sealed, a broken one replaced", async () => {
    const st = new MemStorage();
    const keys = new MemoryKeyStore();
    const store = new CredStore(st, keys);
    const first = await store.get();
    const raw = st.getItem(CRED_KEY)!;
    expect(raw).not.toContain(first.password);
    expect(JSON.parse(raw).email).toBe(first.email);
    expect(await new CredStore(st, keys).get()).toEqual(first);

    st.setItem(CRED_KEY, JSON.stringify({ email: "me-abcdef@larko.local", password: "clear-pw" }));
    expect(await new CredStore(st, keys).get()).toEqual({ email: "me-abcdef@larko.local", password: "clear-pw" });
    expect(st.getItem(CRED_KEY)).not.toContain("clear-pw");
    expect(await new CredStore(st, keys).get()).toEqual({ email: "me-abcdef@larko.local", password: "clear-pw" });

    for (const broken of ["{", JSON.stringify({ email: "" , password: "x" }), JSON.stringify({ email: "a@b" })]) {
      st.setItem(CRED_KEY, broken);
      const fresh = await new CredStore(st, keys).get();
      expect(fresh.email).toMatch(/@larko\.local$/);
    }
  });
});

describe("command wrappers", () => {
  test("outside the shell: false, none and an empty list", async () => {
    const api = localServerApi(new CredStore(new MemStorage(), new MemoryKeyStore()), () => null);
    expect(await api.available()).toBe(false);
    expect(await api.status()).toBeNull();
    expect(await api.firewall()).toBeNull();
    expect(await api.discover(900)).toEqual([]);
  });

  test("failures of the queries read as false or none; start passes the credential", async () => {
    const { shell, calls } = fakeShell({
      local_server_available: () => {
        throw "boom";
      },
      local_server_status: () => {
        throw "boom";
      },
      start_local_server: () => RUNNING,
    });
    const creds = new CredStore(new MemStorage(), new MemoryKeyStore());
    const api = localServerApi(creds, () => shell);
    expect(await api.available()).toBe(false);
    expect(await api.status()).toBeNull();
    const { status, cred } = await api.start();
    expect(status).toEqual(RUNNING);
    expect(calls.at(-1)).toEqual({ cmd: "start_local_server", args: { email: cred.email, password: cred.password }, plugin: undefined });
  });

  test("loopback addresses", () => {
    for (const u of ["http://127.0.0.1:8080", "http://localhost:8080/", "http://[::1]:8080"]) expect(isLoopbackUrl(u)).toBe(true);
    for (const u of ["http://192.168.1.5:8080", "https://sync.example.com", "nonsense"]) expect(isLoopbackUrl(u)).toBe(false);
  });
});

describe("diagnostics helpers", () => {
  test("addresses in answer order without repeats, on the status port", () => {
    const servers = [{ ips: ["192.168.1.5", "172.17.0.1"] }, { ips: ["192.168.1.5", "10.0.0.2"] }];
    expect(addressList(servers, "8080")).toEqual(["http://192.168.1.5:8080", "http://172.17.0.1:8080", "http://10.0.0.2:8080"]);
    expect(portOf(null)).toBe("8080");
    expect(portOf({ running: true, url: "http://127.0.0.1:9090", lanUrl: null })).toBe("9090");
  });

  test("the several-subnets hint", () => {
    expect(multiSubnet(["http://192.168.1.5:8080", "http://172.17.0.1:8080"])).toBe(true);
    expect(multiSubnet(["http://192.168.1.5:8080", "http://192.168.1.9:8080"])).toBe(false);
    expect(multiSubnet(["http://192.168.1.5:8080"])).toBe(false);
  });
});

function session(over: Partial<SessionOps> = {}) {
  const toasts: [string, string | undefined][] = [];
  let account: { serverUrl: string; email: string } | null = null;
  const ops: SessionOps = {
    account: () => account,
    login: vi.fn(async (url: string, email: string) => {
      account = { serverUrl: url, email };
    }),
    logout: vi.fn(async () => {
      account = null;
    }),
    toast: (msg, kind) => toasts.push([msg, kind]),
    ...over,
  };
  return { ops, toasts, setAccount: (u: string | null, email = "someone@example.com") => (account = u === null ? null : { serverUrl: u, email }) };
}

describe("switch flows", () => {
  function controller(handlers: Record<string, Handler>) {
    const { shell, calls } = fakeShell(handlers);
    const api = localServerApi(new CredStore(new MemStorage(), new MemoryKeyStore()), () => shell);
    return { c: new LocalServerController(api), calls };
  }

  test("switching on starts, signs in with the credential when signed out, and says so", async () => {
    const { c } = controller({ start_local_server: () => RUNNING });
    const s = session();
    await c.switchOn(s.ops);
    expect(c.get().status).toEqual(RUNNING);
    expect(c.get().busy).toBe(false);
    expect(s.ops.login).toHaveBeenCalledWith("http://127.0.0.1:8080", expect.stringMatching(/@larko\.local$/), expect.any(String));
    expect(s.toasts).toEqual([["本机同步已开启", "ok"]]);
    // Signed in already: no second sign-in; an account of this server syncs again at once.
    const s2 = session({ sync: vi.fn() });
    s2.setAccount("https://sync.example.com");
    await c.switchOn(s2.ops);
    expect(s2.ops.login).not.toHaveBeenCalled();
    expect(s2.ops.sync).not.toHaveBeenCalled();
    const s3 = session({ sync: vi.fn() });
    s3.setAccount("http://127.0.0.1:8080", "me-0a1b2c@larko.local");
    await c.switchOn(s3.ops);
    expect(s3.ops.login).not.toHaveBeenCalled();
    expect(s3.ops.sync).toHaveBeenCalledTimes(1);
  });

  test("a failure shows the shell's text or the server's code, then the fresh status", async () => {
    const { c } = controller({
      start_local_server: () => {
        throw "服务端 20 秒内没有就绪（端口 8080 可能被别的程序占用）";
      },
      local_server_status: () => STOPPED,
    });
    const s = session();
    await c.switchOn(s.ops);
    expect(s.toasts).toEqual([["开启失败：服务端 20 秒内没有就绪（端口 8080 可能被别的程序占用）", "error"]]);
    expect(c.get().status).toEqual(STOPPED);

    const { c: c2 } = controller({ start_local_server: () => RUNNING, local_server_status: () => RUNNING });
    const s2 = session({
      login: async () => {
        throw new ApiError(401, "invalid_credentials", "邮箱或密码错误");
      },
    });
    await c2.switchOn(s2.ops);
    expect(s2.toasts).toEqual([["开启失败：invalid_credentials: 邮箱或密码错误", "error"]]);
    expect(c2.get().status?.running).toBe(true);
  });

  test("switching off signs out of a loopback account only and tells a leftover server apart", async () => {
    const { c } = controller({ stop_local_server: () => STOPPED });
    const local = session();
    local.setAccount("http://127.0.0.1:8080");
    await c.switchOff(local.ops);
    expect(local.ops.logout).toHaveBeenCalled();
    expect(local.toasts).toEqual([["已停止本机同步服务", "ok"]]);

    const remote = session();
    remote.setAccount("https://sync.example.com");
    await c.switchOff(remote.ops);
    expect(remote.ops.logout).not.toHaveBeenCalled();

    // Only this program's own server: its port on loopback or on the LAN
    // address, or its generated e-mail; any other server stays signed in.
    const lan = { ...STOPPED, lanUrl: "http://192.168.1.5:8080" };
    const { c: withLan } = controller({ stop_local_server: () => lan });
    const cases: [string, string, boolean][] = [
      ["http://127.0.0.1:8080", "someone@example.com", true],
      ["http://localhost:8080/", "someone@example.com", true],
      ["http://192.168.1.5:8080", "someone@example.com", true],
      ["http://127.0.0.1:18080", "me-0a1b2c@larko.local", true],
      ["http://127.0.0.1:18080", "someone@example.com", false],
      ["http://localhost", "someone@example.com", false],
      ["http://192.168.1.9:8080", "someone@example.com", false],
      ["https://127.0.0.1:8443", "paired-user-3", false],
    ];
    for (const [url, email, out] of cases) {
      const s = session();
      s.setAccount(url, email);
      await withLan.switchOff(s.ops);
      expect([url, email, vi.mocked(s.ops.logout).mock.calls.length]).toEqual([url, email, out ? 1 : 0]);
      expect(s.ops.account() === null).toBe(out);
    }

    const { c: still } = controller({ stop_local_server: () => RUNNING });
    const s = session();
    await still.switchOff(s.ops);
    expect(s.toasts).toEqual([["本机同步服务仍在运行（可能是在应用之外启动的）", "error"]]);

    const { c: broken } = controller({
      stop_local_server: () => {
        throw "kaputt";
      },
      local_server_status: () => RUNNING,
    });
    const b = session();
    await broken.switchOff(b.ops);
    expect(b.toasts).toEqual([["关闭失败：kaputt", "error"]]);
    expect(broken.get().status).toEqual(RUNNING);
  });
});

describe("settings block", () => {
  function setup(handlers: Record<string, Handler>, signedIn = false, onPair?: () => void) {
    const { shell, calls } = fakeShell(handlers);
    const api = localServerApi(new CredStore(new MemStorage(), new MemoryKeyStore()), () => shell);
    const c = new LocalServerController(api);
    const s = session();
    m = mount(<LocalServerBlock controller={c} session={s.ops} signedIn={signedIn} onPair={onPair} recheckMs={10} />);
    return { c, s, calls };
  }

  test("not shown when the program carries no server", async () => {
    setup({ local_server_available: () => false });
    await flush();
    expect(m!.host.textContent).toBe("");
  });

  test("off: the switch and its hint; on: addresses, pairing, diagnostics with firewall and subnet hint", async () => {
    let running = false;
    const pair = vi.fn();
    const { c, calls } = setup(
      {
        local_server_available: () => true,
        local_server_status: () => (running ? RUNNING : STOPPED),
        start_local_server: () => {
          running = true;
          return RUNNING;
        },
        firewall_status: () => ({ supported: true, allowed: false, detail: "没有放行规则。" }),
        fix_firewall: () => "已放行「Larko Note Sync Server」",
        discover_servers: () => [
          { url: "http://127.0.0.1:8080", ips: ["192.168.1.5", "172.17.0.1"] },
          { url: "http://192.168.1.5:8080", ips: ["192.168.1.5"] },
        ],
      },
      true,
      pair,
    );
    await flush();
    const sw = m!.host.querySelector<HTMLInputElement>('input[role="switch"]')!;
    expect(sw.checked).toBe(false);
    expect(m!.host.textContent).toContain("把这台电脑变成你自己的同步服务器");
    expect(m!.host.textContent).not.toContain("连接诊断");

    // The switch's own work (start, sealing the account, sign-in) is awaited
    // as such, then the diagnostics' first check.
    const on = vi.spyOn(c, "switchOn");
    click(sw);
    expect(on).toHaveBeenCalledTimes(1);
    await act(() => on.mock.results[0].value as Promise<void>);
    await until(() => sw.checked && m!.host.querySelectorAll(".ls-addrs code").length === 2);
    const text = m!.host.textContent!;
    expect(text).toContain("找不到时手动填 http://192.168.1.5:8080。");
    expect(text).toContain("　正在运行（http://127.0.0.1:8080）");
    expect(text).toContain("　没有放行规则。");
    expect([...m!.host.querySelectorAll(".ls-addrs code")].map((e) => e.textContent)).toEqual([
      "http://192.168.1.5:8080",
      "http://172.17.0.1:8080",
    ]);
    expect(m!.host.querySelector('[data-hint="subnets"]')).not.toBeNull();
    expect(calls.find((c) => c.cmd === "discover_servers")?.args).toEqual({ timeoutMs: 900 });

    click([...m!.host.querySelectorAll("button")].find((b) => b.textContent === "生成配对码"));
    expect(pair).toHaveBeenCalled();

    const fix = [...m!.host.querySelectorAll("button")].find((b) => b.textContent === "一键放行")!;
    const before = calls.filter((c) => c.cmd === "firewall_status").length;
    click(fix);
    await until(() => calls.filter((c) => c.cmd === "firewall_status").length > before);
    expect(calls.filter((c) => c.cmd === "fix_firewall")).toHaveLength(1);
  });

  test("a firewall this platform does not have hides its row; no lanUrl gives the hint", async () => {
    setup({
      local_server_available: () => true,
      local_server_status: () => ({ running: true, url: "http://127.0.0.1:8080", lanUrl: null }),
      firewall_status: () => ({ supported: false, allowed: false, detail: "not here" }),
      discover_servers: () => [],
    });
    await until(() => m!.host.textContent!.includes("一个局域网地址都没拿到"));
    const text = m!.host.textContent!;
    expect(text).toContain("没能拿到这台电脑的局域网地址");
    expect(text).not.toContain("Windows 防火墙");
    expect(text).toContain("一个局域网地址都没拿到");
    expect(text).not.toContain("生成配对码");
  });
});

describe("own server down", () => {
  test("only an account of this program's own server, only when the server is known to be off", async () => {
    const make = async (status: unknown, available = true) => {
      const { shell } = fakeShell({ local_server_available: () => available, local_server_status: () => status });
      const c = new LocalServerController(localServerApi(new CredStore(new MemStorage(), new MemoryKeyStore()), () => shell));
      await c.init();
      return c;
    };
    const own = { serverUrl: "http://127.0.0.1:8080", email: "me-0a1b2c@larko.local" };
    const other = { serverUrl: "http://127.0.0.1:18080", email: "a@example.com" };
    expect(ownServerDown(own, await make(STOPPED))).toBe(true);
    expect(ownServerDown(other, await make(STOPPED))).toBe(false);
    expect(ownServerDown(own, await make(RUNNING))).toBe(false);
    expect(ownServerDown(own, await make(STOPPED, false))).toBe(false);
    expect(ownServerDown(null, await make(STOPPED))).toBe(false);
  });
});
