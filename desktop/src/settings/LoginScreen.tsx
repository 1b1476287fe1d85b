// The login screen: password or pairing-code sign-in against a server
// address, with the helpers for finding that address (scan of the local
// network, connection test, account-file import and paste). The root
// controller completes the sign-in; this screen only persists the address.

import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  checkServer as realCheckServer,
  claimPairing as realClaimPairing,
  isInsecurePublic,
  normalizeServerUrl,
  type HealthCheck,
  type PairingClaim,
} from "../sync/api";
import { getShell } from "../sync/shell";
import { errText } from "../workspace/errors";
import { ACCOUNT_FILE_NAME, foundAny, parseAccountFile, type AccountFileValues } from "./accountFile";
import { discoverServers, hostOf, LOGIN_SCAN_MS, type DiscoveredServer } from "./discovery";
import "./login.css";

export const SERVER_KEY = "pelnik.server";

export const TEXT = {
  noServer: "没有服务器地址：请在下面「用自己的服务器」里填写",
  badCode: "配对码是 6 位数字",
  shortPassword: "密码至少 8 位",
  paired: "配对成功！",
  scanNoneShell:
    "没找到。请确认电脑上的 Larko Note 已在设置里打开「在这台电脑上开启同步」，且手机和电脑连的是同一个 Wi-Fi（有些路由器开了「AP 隔离」会挡住互相发现，这时手填地址即可）。",
  scanNoneBrowser: "这个版本没法自动搜索（浏览器不能发广播包）。请在下面手填电脑上显示的地址。",
  insecureAppend: "｜⚠ 当前是公网 HTTP 明文连接，建议配置 HTTPS（见部署引导的 Cloudflare Tunnel 教程）",
  insecureWarning: "⚠ 公网 HTTP 明文连接有被窃听风险，推荐配置 HTTPS（Cloudflare Tunnel，免费）",
  fileUnknown: "没认出这个文件的内容，请选择部署生成的「LarkoNote-账号.txt」",
  fileImported: "已导入账号文件，检查无误后点「登录」即可",
  pasteUnknown: "没认出粘贴的内容，请粘贴完整的账号文件文本",
  pasteImported: "已从粘贴内容填好，检查无误后点「登录」",
} as const;

/** What the screen reaches outside itself; tests hand in their own. */
export interface LoginDeps {
  checkServer(typed: string): Promise<HealthCheck>;
  claimPairing(serverUrl: string, code: string): Promise<PairingClaim>;
  discover(timeoutMs: number): Promise<DiscoveredServer[]>;
  insideShell(): boolean;
  storage: Storage | null;
}

function defaultStorage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function defaultLoginDeps(): LoginDeps {
  return {
    checkServer: (t) => realCheckServer(t),
    claimPairing: (u, c) => realClaimPairing(u, c),
    discover: discoverServers,
    insideShell: () => getShell() !== null,
    storage: defaultStorage(),
  };
}

export interface LoginScreenProps {
  onLogin(serverUrl: string, email: string, password: string): void | Promise<void>;
  onPairLogin?(serverUrl: string, userId: number, access: string, refresh: string): void | Promise<void>;
  onShowGuide(): void;
  onCancel?(): void;
  /** The mobile layout: the pairing tab comes first. */
  preferPairing?: boolean;
  deps?: Partial<LoginDeps>;
}

/** True when the typed address is no address: empty or a scheme alone. */
export function isBlankAddress(typed: string): boolean {
  const url = normalizeServerUrl(typed);
  const bare = String(typed ?? "").trim().replace(/\/+$/, "");
  return url === "" || url === "http://" || url === "https://" || /^https?:?$/i.test(bare);
}

/** The server that serves this page under /app/ (a phone's browser opening it), or "". */
export function servingServer(loc: { protocol: string; origin: string; pathname: string } | undefined = globalThis.location): string {
  if (!loc || getShell()) return "";
  if (loc.protocol !== "http:" && loc.protocol !== "https:") return "";
  return loc.pathname === "/app" || loc.pathname.startsWith("/app/") ? loc.origin : "";
}

function readServer(st: Storage | null): string {
  let stored = "";
  try {
    stored = st?.getItem(SERVER_KEY) ?? "";
  } catch {
    // nothing stored
  }
  // A page the server serves itself signs in there, with no address to type.
  return stored || servingServer();
}

function storeServer(st: Storage | null, url: string) {
  try {
    st?.setItem(SERVER_KEY, url);
  } catch {
    // kept in the field for this session only
  }
}

/** A file's text; older web views lack Blob.text, FileReader works everywhere. */
function readText(file: File): Promise<string> {
  if (typeof file.text === "function") return file.text();
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ""));
    r.onerror = () => reject(r.error ?? new Error("读取文件失败"));
    r.readAsText(file);
  });
}

export function LoginScreen({ onLogin, onPairLogin, onShowGuide, onCancel, preferPairing = false, deps: given }: LoginScreenProps) {
  const deps: LoginDeps = { ...defaultLoginDeps(), ...given };
  const st = deps.storage;
  const pairing = !!onPairLogin;

  const [server, setServer] = useState(() => readServer(st));
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [mode, setMode] = useState<"pair" | "password">(() => (pairing && preferPairing ? "pair" : "password"));
  const [advancedOpen, setAdvancedOpen] = useState(true);
  const [pasteOpen, setPasteOpen] = useState(false);
  const [pasteText, setPasteText] = useState("");
  const [pairCode, setPairCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [probing, setProbing] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [probeResult, setProbeResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [scanMessage, setScanMessage] = useState("");
  const [scanResults, setScanResults] = useState<DiscoveredServer[]>([]);
  const fileRef = useRef<HTMLInputElement>(null);

  // A sign-in that succeeds closes the screen; later updates must not land.
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const ifLive = (fn: () => void) => {
    if (live.current) fn();
  };

  const normalized = normalizeServerUrl(server);
  const blank = isBlankAddress(server);

  const choose = (s: DiscoveredServer) => {
    setServer(s.url);
    storeServer(st, s.url);
    setScanMessage("已选中 " + hostOf(s.url));
  };

  const scan = async () => {
    setScanMessage("");
    setError("");
    setScanning(true);
    setScanResults([]);
    try {
      const found = await deps.discover(LOGIN_SCAN_MS).catch(() => [] as DiscoveredServer[]);
      if (!live.current) return;
      if (found.length === 0) {
        setScanMessage(deps.insideShell() ? TEXT.scanNoneShell : TEXT.scanNoneBrowser);
      } else if (found.length === 1) {
        choose(found[0]);
      } else {
        setScanResults(found);
        setScanMessage("找到 " + found.length + " 台，选一台：");
      }
    } finally {
      ifLive(() => setScanning(false));
    }
  };

  const probe = async () => {
    setProbing(true);
    setProbeResult(null);
    try {
      const r = await deps.checkServer(server);
      if (!live.current) return;
      if (r.url && !isBlankAddress(r.url)) setServer(r.url);
      const warn = r.ok && isInsecurePublic(r.url);
      setProbeResult({ ok: r.ok, text: r.message + (warn ? TEXT.insecureAppend : "") });
    } catch (e) {
      ifLive(() => setProbeResult({ ok: false, text: "连接失败：" + errText(e) }));
    } finally {
      ifLive(() => setProbing(false));
    }
  };

  const pairLogin = async () => {
    if (!/^\d{6}$/.test(pairCode)) throw new Error(TEXT.badCode);
    if (blank) throw new Error(TEXT.noServer);
    const claim = await deps.claimPairing(normalized, pairCode);
    storeServer(st, normalized);
    await onPairLogin!(normalized, claim.userId, claim.accessToken, claim.refreshToken);
    ifLive(() => setNotice(TEXT.paired));
  };

  const passwordLogin = async () => {
    if (blank) throw new Error(TEXT.noServer);
    if (password.length < 8) throw new Error(TEXT.shortPassword);
    storeServer(st, normalized);
    await onLogin(normalized, email.trim(), password);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setNotice("");
    setBusy(true);
    try {
      if (mode === "pair" && pairing) await pairLogin();
      else await passwordLogin();
    } catch (err) {
      ifLive(() => setError(errText(err)));
    } finally {
      ifLive(() => setBusy(false));
    }
  };

  /** Fills the fields the account text gave; false when it gave none. */
  const fill = (v: AccountFileValues): boolean => {
    if (!foundAny(v)) return false;
    if (v.server !== undefined) {
      setServer(v.server);
      storeServer(st, v.server);
    }
    if (v.email !== undefined) setEmail(v.email);
    if (v.password !== undefined) setPassword(v.password);
    setMode("password");
    return true;
  };

  const importFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // the same file can be chosen again
    input.value = "";
    if (!file) return;
    setError("");
    setNotice("");
    try {
      const text = await readText(file);
      if (!live.current) return;
      if (fill(parseAccountFile(text))) setNotice(TEXT.fileImported);
      else setError(TEXT.fileUnknown);
    } catch (e) {
      ifLive(() => setError(errText(e)));
    }
  };

  const parsePaste = () => {
    setNotice("");
    if (fill(parseAccountFile(pasteText))) {
      setError("");
      setNotice(TEXT.pasteImported);
    } else setError(TEXT.pasteUnknown);
  };

  const scanLabel = scanning ? "正在找…" : server.trim() !== "" ? "重新找附近的电脑" : "找找附近的电脑";
  const submitLabel = busy ? "请稍候…" : mode === "pair" ? "连接" : "登录";
  const submitDisabled = busy || (mode === "pair" && pairCode.length !== 6);

  return (
    <main className="app-frame login-frame">
      <form className="login-card lg-card" onSubmit={(e) => void submit(e)}>
        {onCancel ? (
          <button type="button" className="lg-back" aria-label="返回" onClick={onCancel}>
            ← 返回
          </button>
        ) : null}
        <img className="lg-logo" src={import.meta.env.BASE_URL + "favicon.png"} alt="" width={56} height={56} />
        <h1>开启同步</h1>
        <p className="lg-sub">同步只影响「笔记能不能在多台设备之间流动」。不开也能一直用，笔记本来就在你自己手上。</p>

        {pairing ? (
          <div className="lg-tabs" role="tablist">
            <button type="button" role="tab" aria-selected={mode === "pair"} className={mode === "pair" ? "on" : ""} onClick={() => setMode("pair")}>
              配对码
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={mode === "password"}
              className={mode === "password" ? "on" : ""}
              onClick={() => setMode("password")}
            >
              邮箱密码
            </button>
          </div>
        ) : null}

        {mode === "pair" && pairing ? (
          <div className="lg-pane">
            <p className="lg-hint">
              在<b>已经登录过的那台设备</b>上打开「设置 → 同步」，点<b>生成配对码</b>， 屏幕上会出现一个 6 位数字，60 秒内填到这里即可。
            </p>
            <button type="button" className="btn lg-scan" disabled={scanning} onClick={() => void scan()}>
              {scanLabel}
            </button>
            <div className="lg-small">和电脑连同一个 Wi-Fi 时可自动找到，不用打地址</div>
            {scanMessage ? <div className="lg-scan-msg">{scanMessage}</div> : null}
            {scanResults.length > 1 ? (
              <div className="lg-found">
                {scanResults.map((s) => (
                  <button key={s.url} type="button" className={s.url === normalized ? "btn on" : "btn"} onClick={() => choose(s)}>
                    {hostOf(s.url)}
                  </button>
                ))}
              </div>
            ) : null}
            <input
              className="lg-code"
              aria-label="配对码"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              placeholder="000000"
              value={pairCode}
              onChange={(e) => setPairCode(e.target.value.replace(/\D+/g, "").slice(0, 6))}
            />
          </div>
        ) : (
          <div className="lg-pane">
            <label className="lg-field">
              <span>账号</span>
              <input
                type="email"
                required
                aria-label="账号"
                placeholder="you@example.com"
                autoComplete="username"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
            </label>
            <label className="lg-field">
              <span>密码</span>
              <input
                type="password"
                aria-label="密码"
                placeholder="至少 8 位"
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
          </div>
        )}

        {error ? (
          <div className="login-error" role="alert">
            {error}
          </div>
        ) : null}
        {notice ? (
          <div className="login-notice" role="status">
            {notice}
          </div>
        ) : null}

        <button type="submit" className="btn primary lg-submit" disabled={submitDisabled}>
          {submitLabel}
        </button>
        {onCancel ? (
          <button type="button" className="lg-link lg-skip" onClick={onCancel}>
            先不同步，直接记笔记 →
          </button>
        ) : null}

        <div className="lg-server-line">
          {blank ? (
            "还没有服务器地址"
          ) : (
            <>
              同步到 <b>{hostOf(normalized)}</b>
            </>
          )}{" "}
          <button type="button" className="lg-link" onClick={() => setAdvancedOpen((o) => !o)}>
            {advancedOpen ? "收起" : "用自己的服务器"}
          </button>
        </div>

        {advancedOpen ? (
          <div className="lg-advanced">
            <label className="lg-field">
              <span>服务器地址</span>
              <input
                aria-label="服务器地址"
                placeholder="本机部署填 http://127.0.0.1:8080"
                autoComplete="url"
                spellCheck={false}
                value={server}
                onChange={(e) => setServer(e.target.value)}
              />
            </label>
            <button type="button" className="btn" disabled={probing || server.trim() === ""} onClick={() => void probe()}>
              {probing ? "测试中…" : "测试连接"}
            </button>
            {probeResult ? <div className={probeResult.ok ? "lg-probe ok" : "lg-probe fail"}>{probeResult.text}</div> : null}
            {!blank && isInsecurePublic(normalized) ? <div className="lg-warn">{TEXT.insecureWarning}</div> : null}
            <button type="button" className="btn" onClick={() => fileRef.current?.click()}>
              导入账号文件（{ACCOUNT_FILE_NAME}）
            </button>
            <input
              ref={fileRef}
              type="file"
              accept=".txt,text/plain"
              hidden
              data-testid="account-file"
              onChange={(e) => void importFile(e.currentTarget)}
            />
            <button type="button" className="lg-link" onClick={() => setPasteOpen((o) => !o)}>
              手机上？点此粘贴账号内容
            </button>
            {pasteOpen ? (
              <>
                <textarea
                  rows={5}
                  aria-label="账号文件内容"
                  placeholder={"把电脑桌面「LarkoNote-账号.txt」的内容整段粘贴到这里\n（微信/QQ 发给自己即可传输）"}
                  value={pasteText}
                  onChange={(e) => setPasteText(e.target.value)}
                />
                <button type="button" className="btn" onClick={parsePaste}>
                  解析并填充
                </button>
              </>
            ) : null}
            <div className="lg-small">
              想把笔记存在自己的机器上？{" "}
              <button type="button" className="lg-link" onClick={onShowGuide}>
                看三步部署引导
              </button>
            </div>
          </div>
        ) : null}
      </form>
    </main>
  );
}
