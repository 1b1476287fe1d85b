// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { ApiError, type HealthCheck } from "../../src/sync/api";
import { DeployGuide } from "../../src/settings/DeployGuide";
import { LoginFlow } from "../../src/settings/LoginFlow";
import { LoginScreen, SERVER_KEY, TEXT, type LoginDeps, type LoginScreenProps } from "../../src/settings/LoginScreen";
import { MemoryStorage } from "../sync/support";
import { click, flush, mount, typeInto, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  delete (window as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
});

function setup(props: Partial<LoginScreenProps> = {}, deps: Partial<LoginDeps> = {}, stored?: string) {
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem(SERVER_KEY, stored);
  const onLogin = vi.fn(async () => undefined);
  const onPairLogin = vi.fn(async () => undefined);
  const onShowGuide = vi.fn();
  const claimPairing = vi.fn(async () => ({ accessToken: "acc", refreshToken: "ref", userId: 42 }));
  m = mount(
    <LoginScreen
      onLogin={onLogin}
      onPairLogin={onPairLogin}
      onShowGuide={onShowGuide}
      {...props}
      deps={{ storage, claimPairing, ...deps }}
    />,
  );
  const host = m.host;
  const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T & HTMLElement>(sel);
  const input = (label: string) => q<HTMLInputElement>(`[aria-label="${label}"]`)!;
  const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text) ?? null;
  const submit = async () => {
    await act(async () => q<HTMLFormElement>("form")!.requestSubmit());
    await flush(10);
  };
  const line = (cls: string) => q(cls)?.textContent ?? "";
  return { host, storage, onLogin, onPairLogin, onShowGuide, claimPairing, q, input, button, submit, line };
}

function fakeShell(invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const spy = vi.fn(invoke);
  (window as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = { invoke: spy, listen: async () => () => undefined, os: "linux" };
  return spy;
}

describe("layout", () => {
  test("the desktop layout starts on the password tab with the stored address; the mobile one on pairing", () => {
    const h = setup({ onCancel: vi.fn() }, {}, "http://192.168.1.5:8080");
    expect(h.q('[role="tab"][aria-selected="true"]')!.textContent).toBe("邮箱密码");
    expect(h.input("服务器地址").value).toBe("http://192.168.1.5:8080");
    expect(h.line(".lg-server-line")).toContain("同步到 192.168.1.5:8080");
    expect(h.input("账号").type).toBe("email");
    expect(h.input("账号").required).toBe(true);
    expect(h.input("密码").placeholder).toBe("至少 8 位");
    expect(h.button("登录")).not.toBeNull();
    expect(h.q('[aria-label="返回"]')).not.toBeNull();
    expect(h.button("先不同步，直接记笔记 →")).not.toBeNull();
    click(h.button("收起"));
    expect(h.q('[aria-label="服务器地址"]')).toBeNull();
    click(h.button("用自己的服务器"));
    click(h.button("看三步部署引导"));
    expect(h.onShowGuide).toHaveBeenCalledTimes(1);
    m!.unmount();

    const p = setup({ preferPairing: true });
    expect(p.q('[role="tab"][aria-selected="true"]')!.textContent).toBe("配对码");
    expect(p.line(".lg-server-line")).toContain("还没有服务器地址");
    expect(p.button("找找附近的电脑")).not.toBeNull();
    expect(p.q('[aria-label="返回"]')).toBeNull();
  });

  test("without pairing there are no tabs and no code field", () => {
    const h = setup({ onPairLogin: undefined, preferPairing: true });
    expect(h.q('[role="tablist"]')).toBeNull();
    expect(h.q('[aria-label="配对码"]')).toBeNull();
    expect(h.input("密码")).not.toBeNull();
  });
});

describe("pairing", () => {
  test("the code field keeps digits only, at most six, and the button waits for six", async () => {
    const h = setup({ preferPairing: true });
    const code = h.input("配对码");
    const btn = h.button("连接")!;
    typeInto(code, "12");
    typeInto(code, "12a");
    expect(code.value).toBe("12");
    typeInto(code, "1 2-3");
    expect(code.value).toBe("123");
    expect(btn.disabled).toBe(true);
    typeInto(code, "12345678");
    expect(code.value).toBe("123456");
    expect(btn.disabled).toBe(false);
    // six digits but no address
    await h.submit();
    expect(h.line(".login-error")).toBe(TEXT.noServer);
    expect(h.claimPairing).not.toHaveBeenCalled();
  });

  test("a claimed code signs in with the claim, stores the address and shows the notice", async () => {
    const h = setup({ preferPairing: true });
    typeInto(h.input("服务器地址"), "192.168.1.5:8080/");
    typeInto(h.input("配对码"), "012345");
    await h.submit();
    expect(h.claimPairing).toHaveBeenCalledWith("http://192.168.1.5:8080", "012345");
    expect(h.onPairLogin).toHaveBeenCalledWith("http://192.168.1.5:8080", 42, "acc", "ref");
    expect(h.storage.getItem(SERVER_KEY)).toBe("http://192.168.1.5:8080");
    expect(h.line(".login-notice")).toBe("配对成功！");
    expect(h.line(".login-error")).toBe("");
  });

  test("a refused code shows the server's message and stores nothing", async () => {
    const h = setup({ preferPairing: true }, { claimPairing: async () => Promise.reject(new Error("配对码无效或已过期")) });
    typeInto(h.input("服务器地址"), "http://127.0.0.1:9");
    typeInto(h.input("配对码"), "999999");
    await h.submit();
    expect(h.line(".login-error")).toBe("配对码无效或已过期");
    expect(h.onPairLogin).not.toHaveBeenCalled();
    expect(h.storage.getItem(SERVER_KEY)).toBeNull();
    expect(h.button("连接")!.disabled).toBe(false);
  });
});

describe("password sign-in", () => {
  test.each([
    ["no address", "", "12345678", TEXT.noServer],
    ["a scheme alone", "https://", "12345678", TEXT.noServer],
    ["a short password", "127.0.0.1:8080", "1234567", TEXT.shortPassword],
  ])("%s is refused before anything is sent", async (_n, server, password, msg) => {
    const h = setup();
    typeInto(h.input("服务器地址"), server);
    typeInto(h.input("账号"), "me@x.y");
    typeInto(h.input("密码"), password);
    await h.submit();
    expect(h.line(".login-error")).toBe(msg);
    expect(h.onLogin).not.toHaveBeenCalled();
  });

  test("a valid form signs in with the normalised address and the trimmed e-mail; a failure shows its text", async () => {
    let fail: unknown = null;
    const onLogin = vi.fn(async () => {
      if (fail) throw fail;
    });
    const h = setup({ onLogin });
    typeInto(h.input("服务器地址"), " 127.0.0.1:8080/ ");
    typeInto(h.input("账号"), "  me@x.y ");
    typeInto(h.input("密码"), " pass word ");
    await h.submit();
    expect(onLogin).toHaveBeenCalledWith("http://127.0.0.1:8080", "me@x.y", " pass word ");
    expect(h.storage.getItem(SERVER_KEY)).toBe("http://127.0.0.1:8080");
    fail = new ApiError(401, "invalid_credentials", "邮箱或密码错误");
    await h.submit();
    expect(h.line(".login-error")).toBe("邮箱或密码错误");
    expect(h.button("登录")!.disabled).toBe(false);
  });
});

describe("finding the server", () => {
  test("in a browser the scan ends at once with the browser message", async () => {
    const h = setup({ preferPairing: true });
    click(h.button("找找附近的电脑"));
    await flush();
    expect(h.line(".lg-scan-msg")).toBe(TEXT.scanNoneBrowser);
    expect(h.button("找找附近的电脑")!.disabled).toBe(false);
  });

  test.each([
    ["nothing found", async () => [], TEXT.scanNoneShell],
    ["the command fails", async () => Promise.reject("boom"), TEXT.scanNoneShell],
    ["a reply that is no list", async () => ({ url: "http://1.2.3.4:8080" }), TEXT.scanNoneShell],
  ])("inside the shell, %s: the shell message", async (_n, reply, msg) => {
    const invoke = fakeShell(reply);
    const h = setup({ preferPairing: true });
    click(h.button("找找附近的电脑"));
    await flush();
    expect(invoke).toHaveBeenCalledWith("discover_servers", { timeoutMs: 2000 });
    expect(h.line(".lg-scan-msg")).toBe(msg);
    expect(h.onPairLogin).not.toHaveBeenCalled();
  });

  test("one server found is chosen at once, without a list and without signing in", async () => {
    fakeShell(async () => [{ url: "http://192.168.1.9:8080", ips: ["192.168.1.9"] }]);
    const h = setup({ preferPairing: true });
    click(h.button("找找附近的电脑"));
    await flush();
    expect(h.line(".lg-scan-msg")).toBe("已选中 192.168.1.9:8080");
    expect(h.q(".lg-found")).toBeNull();
    expect(h.input("服务器地址").value).toBe("http://192.168.1.9:8080");
    expect(h.storage.getItem(SERVER_KEY)).toBe("http://192.168.1.9:8080");
    expect(h.button("重新找附近的电脑")).not.toBeNull();
    expect(h.claimPairing).not.toHaveBeenCalled();
  });

  test("several are listed in reply order; only well-formed addresses, shown as text; a click chooses", async () => {
    fakeShell(async () => [
      { url: "http://10.0.0.2:8080", ips: [] },
      { url: "javascript:alert(1)", ips: [] },
      { url: 'http://<img src=x onerror="x()">', ips: [] },
      { url: "http://10.0.0.3:9000", ips: ["10.0.0.3"] },
      null,
    ]);
    const h = setup({ preferPairing: true }, {}, "10.0.0.3:9000");
    click(h.button("重新找附近的电脑"));
    await flush();
    expect(h.line(".lg-scan-msg")).toBe("找到 2 台，选一台：");
    const found = [...h.host.querySelectorAll(".lg-found button")];
    expect(found.map((b) => b.textContent)).toEqual(["10.0.0.2:8080", "10.0.0.3:9000"]);
    expect(found.map((b) => b.classList.contains("on"))).toEqual([false, true]);
    expect(h.host.querySelector("img[src=x]")).toBeNull();
    click(found[0]);
    expect(h.input("服务器地址").value).toBe("http://10.0.0.2:8080");
    expect(h.line(".lg-scan-msg")).toBe("已选中 10.0.0.2:8080");
    expect(h.q(".lg-found button.on")!.textContent).toBe("10.0.0.2:8080");
    expect(h.onPairLogin).not.toHaveBeenCalled();
  });

  test("the connection test puts the normalised address back and warns about public plain HTTP", async () => {
    let answer: HealthCheck = { ok: true, url: "http://203.0.113.7:8080", message: "✓ 已连接到 Larko Server v1.2", insecurePublic: true };
    const checkServer = vi.fn(async () => answer);
    const h = setup({}, { checkServer });
    const test = () => h.button("测试连接")!;
    expect(test().disabled).toBe(true);
    typeInto(h.input("服务器地址"), "203.0.113.7:8080");
    expect(h.line(".lg-warn")).toBe(TEXT.insecureWarning);
    click(test());
    await flush();
    expect(checkServer).toHaveBeenCalledWith("203.0.113.7:8080");
    expect(h.input("服务器地址").value).toBe("http://203.0.113.7:8080");
    expect(h.line(".lg-probe.ok")).toBe("✓ 已连接到 Larko Server v1.2" + TEXT.insecureAppend);
    answer = { ok: false, url: "https://x.org", message: "连接超时：服务端没响应。检查它是否已启动、防火墙是否放行端口" };
    typeInto(h.input("服务器地址"), "x.org");
    expect(h.q(".lg-warn")).toBeNull();
    click(test());
    await flush();
    expect(h.line(".lg-probe.fail")).toBe(answer.message);
  });
});

describe("account file", () => {
  async function choose(h: ReturnType<typeof setup>, text: string) {
    const input = h.q<HTMLInputElement>('input[type="file"]')!;
    expect(input.accept).toBe(".txt,text/plain");
    Object.defineProperty(input, "files", { configurable: true, value: [new File([text], "LarkoNote-账号.txt", { type: "text/plain" })] });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await flush(10);
  }

  test("a full file fills every field and switches to the password tab; nothing is sent", async () => {
    const h = setup({ preferPairing: true });
    await choose(h, "服务器地址：https://notes.example.com\r\n账号：admin@example.com\r\n密码：s3cret-pass\r\n");
    expect(h.q('[role="tab"][aria-selected="true"]')!.textContent).toBe("邮箱密码");
    expect(h.input("服务器地址").value).toBe("https://notes.example.com");
    expect(h.input("账号").value).toBe("admin@example.com");
    expect(h.input("密码").value).toBe("s3cret-pass");
    expect(h.storage.getItem(SERVER_KEY)).toBe("https://notes.example.com");
    expect(h.line(".login-notice")).toBe(TEXT.fileImported);
    expect(h.onLogin).not.toHaveBeenCalled();
  });

  test("a file with only a password keeps the other fields; a foreign file is refused", async () => {
    const h = setup({ preferPairing: true }, {}, "http://127.0.0.1:8080");
    await choose(h, "密码: only-this-one");
    expect(h.input("密码").value).toBe("only-this-one");
    expect(h.input("账号").value).toBe("");
    expect(h.input("服务器地址").value).toBe("http://127.0.0.1:8080");
    expect(h.line(".login-notice")).toBe(TEXT.fileImported);
    await choose(h, "\u0000PNG\u0001 random bytes");
    expect(h.line(".login-error")).toBe(TEXT.fileUnknown);
    expect(h.line(".login-notice")).toBe("");
    expect(h.input("密码").value).toBe("only-this-one");
  });

  test("pasted text fills the fields; unknown text gets its own error", () => {
    const h = setup();
    click(h.button("手机上？点此粘贴账号内容"));
    const box = h.q<HTMLTextAreaElement>("textarea")!;
    expect(box.rows).toBe(5);
    expect(box.placeholder).toBe("把电脑桌面「LarkoNote-账号.txt」的内容整段粘贴到这里\n（微信/QQ 发给自己即可传输）");
    typeInto(box, "nothing useful");
    click(h.button("解析并填充"));
    expect(h.line(".login-error")).toBe(TEXT.pasteUnknown);
    typeInto(box, "账号: me@x.y\n服务器地址: 192.168.1.5:8080");
    click(h.button("解析并填充"));
    expect(h.line(".login-error")).toBe("");
    expect(h.line(".login-notice")).toBe(TEXT.pasteImported);
    expect(h.input("账号").value).toBe("me@x.y");
    expect(h.input("服务器地址").value).toBe("192.168.1.5:8080");
  });
});

describe("deploy guide", () => {
  test("the guide opens from the login screen, switches tabs and goes back to a fresh login screen", () => {
    m = mount(<LoginFlow onLogin={vi.fn()} onPairLogin={vi.fn()} />);
    const btn = (t: string) => [...m!.host.querySelectorAll("button")].find((b) => b.textContent === t)!;
    typeInto(m.host.querySelector<HTMLInputElement>('[aria-label="账号"]')!, "typed@x.y");
    click(btn("看三步部署引导"));
    expect(m.host.querySelector("h1")!.innerHTML).toBe("三步部署<em>你的</em>笔记服务");
    expect(m.host.querySelector("ol")!.textContent).toContain("打开「设置 → 同步 → 在这台电脑上开启同步」");
    click(btn("云服务器 VPS"));
    expect(m.host.querySelector("ol")!.textContent).toContain("准备一台 VPS，解析域名");
    click(btn("我部署好了，去登录"));
    expect(m.host.querySelector<HTMLInputElement>('[aria-label="账号"]')!.value).toBe("");
  });

  test("the guide alone calls back", () => {
    const onBack = vi.fn();
    m = mount(<DeployGuide onBack={onBack} />);
    click([...m.host.querySelectorAll("button")].find((b) => b.textContent === "我部署好了，去登录")!);
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
