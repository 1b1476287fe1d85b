// The settings dialog: appearance and preferences, edited in place. Every
// change goes straight to the records, which are saved at once; there is no
// cancel. Sections of features that are not built yet stay hidden; features
// add their blocks through `extra` (by the section's title).

import { useId, type ReactElement, type ReactNode } from "react";
import { isLocalServerEmail } from "../localserver/credential";
import { Icon } from "../ui/Icon";
import { APPEARANCE_BOUNDS, DEFAULT_APPEARANCE, type Appearance, type Palette, type ReadingFont, type Theme } from "../workspace/appearance";
import type { AttachMode, Preferences } from "../workspace/preferences";
import "./settings.css";

export const APP_VERSION = "0.11.40";

export const SECTION_TITLES = ["外观", "编辑器", "AI", "存储位置", "同步", "Agent 接入", "快捷键", "关于"] as const;
export type SectionTitle = (typeof SECTION_TITLES)[number];

const PALETTE_ROWS: { key: Palette; label: string; hint: string; swatch: [string, string, string] }[] = [
  { key: "paper", label: "素纸", hint: "暖白纸与松绿，默认", swatch: ["#fbfaf7", "#2b2a26", "#3f6b45"] },
  { key: "draft", label: "稿纸", hint: "泛黄的米色，写长东西不刺眼", swatch: ["#faf5e9", "#2f2921", "#9a5b30"] },
  { key: "celadon", label: "青瓷", hint: "冷灰青的釉面，安静", swatch: ["#f4f7f5", "#22302b", "#2f7a6b"] },
  { key: "moon", label: "月白", hint: "接近无彩的冷蓝灰，最省眼", swatch: ["#f7f8fb", "#232838", "#3f5bb0"] },
  { key: "soot", label: "松烟", hint: "带暖褐的墨色，深色最出彩", swatch: ["#f7f4ef", "#2a2620", "#6b5b4a"] },
];

const THEMES: { key: Theme; label: string }[] = [
  { key: "light", label: "浅色" },
  { key: "dark", label: "深色" },
  { key: "system", label: "跟随系统" },
];

const FONTS: { key: ReadingFont; label: string; hint: string }[] = [
  { key: "sans", label: "无衬线", hint: "界面同款，屏幕上最省力" },
  { key: "serif", label: "衬线", hint: "长文阅读更从容" },
  { key: "mono", label: "等宽", hint: "写代码笔记时对齐好看" },
];

const ATTACH: { key: AttachMode; label: string; hint: string }[] = [
  {
    key: "beside",
    label: "与笔记同一个文件夹",
    hint: "笔记 项目/周报.md 的图片存成 项目/图.png，正文写 ![](图.png)。整个文件夹拷走或发给别人都不会断图",
  },
  { key: "subfolder", label: "笔记同级的 Attachments/", hint: "笔记 项目/周报.md 的图片存成 项目/Attachments/图.png。图片集中，但仍跟着笔记走" },
  { key: "vault", label: "库根的 Attachments/", hint: "所有图片都堆在库根 Attachments/。整个库一起搬才不会断——单独拷一个子文件夹会丢图" },
];

export const SHORTCUTS: [string, string][] = [
  ["Ctrl / ⌘ + K", "全库搜索"],
  ["Ctrl / ⌘ + O", "快速切换笔记（模糊匹配）"],
  ["Ctrl / ⌘ + P", "命令面板"],
  ["Ctrl / ⌘ + F", "文内查找替换"],
  ["Ctrl / ⌘ + E", "切换编辑 / 阅读"],
  ["Ctrl / ⌘ + ,", "打开设置"],
  ["Esc", "关闭当前浮层"],
];

const LOOPBACK = new Set(["127.0.0.1", "localhost", "::1", "[::1]"]);

export function isLoopbackUrl(url: string): boolean {
  try {
    return LOOPBACK.has(new URL(url).hostname);
  } catch {
    return false;
  }
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/** The sync mode's badge, description and tone. */
export function syncMode(account: { serverUrl: string } | null, localServerRunning: boolean): { badge: string; text: string; tone: "off" | "lan" | "remote" } {
  if (!account) return { badge: "本地模式", text: "笔记只存在这台设备上。不开同步也能一直用，但换台设备就看不到了。", tone: "off" };
  if (localServerRunning || isLoopbackUrl(account.serverUrl))
    return { badge: "这台电脑当服务器", text: "笔记只在你自己的设备之间流动，一个字节都不经过别人的机器。代价是这台电脑关机时同步暂停。", tone: "lan" };
  return { badge: "远程服务器 " + hostOf(account.serverUrl), text: "任何一台设备开机都能同步，不依赖某台电脑在线。", tone: "remote" };
}

/** What an account of the program's own server that is not running is told, instead of a network error. */
export const LOCAL_SERVER_DOWN_TEXT = "这台电脑上的同步服务没有在运行（程序重启后要重新打开）：打开「在这台电脑上开启同步」就能接着同步，笔记都还在";

/** The label of the connection row. */
export function accountLabel(account: { serverUrl: string; email: string }, localServerDown = false): string {
  if (localServerDown) return "这台电脑上的同步服务没有在运行";
  if (isLoopbackUrl(account.serverUrl) && isLocalServerEmail(account.email)) return "已连到这台电脑上的同步服务";
  if (/^paired-user-\d+/.test(account.email)) return "已通过配对码连上";
  return "已登录 " + account.email;
}

export interface SyncBlock {
  account: { serverUrl: string; email: string } | null;
  syncing: boolean;
  lastError: string | null;
  onSyncNow(): void;
  onLogin(): void;
  onLogout(): void;
  /** Opens the pairing dialog; absent until that feature is available. */
  onAddDevice?: () => void;
  /** The local-server block, when the local server is available. */
  localServer?: ReactElement | null;
  localServerRunning?: boolean;
  /** The account is this program's own local server, and that server is not running. */
  localServerDown?: boolean;
}

export interface StorageBlock {
  /** The folder's display path, or null for the app's own storage. */
  folder: string | null;
  fileCount: number;
  canPick: boolean;
  android: boolean;
  inShell: boolean;
  onPick?: () => void;
  onUnbind?: () => void;
}

export interface ExtraSection {
  id: string;
  /** One of the dialog's section titles places the block there; any other title makes a section before 关于. */
  title: string;
  order?: number;
  render(): ReactElement | null;
}

export interface SettingsDialogProps {
  appearance: Appearance;
  onAppearance(a: Appearance): void;
  prefs: Preferences;
  onPreferences(p: Preferences): void;
  onClose(): void;
  version?: string;
  onCheckUpdate?: () => void;
  sync: SyncBlock;
  storage?: StorageBlock;
  agent: ReactElement;
  extra?: readonly ExtraSection[];
}

function Row({ label, hint, children, title }: { label: ReactNode; hint?: ReactNode; children?: ReactNode; title?: string }) {
  return (
    <div className="set-row">
      <div className="set-label" title={title}>
        <div className="set-name">{label}</div>
        {hint ? <div className="set-hint">{hint}</div> : null}
      </div>
      {children !== undefined ? <div className="set-control">{children}</div> : null}
    </div>
  );
}

export function SwitchRow({ label, hint, checked, onChange }: { label: string; hint?: string; checked: boolean; onChange(v: boolean): void }) {
  return (
    <Row label={label} hint={hint}>
      <button type="button" role="switch" aria-checked={checked} aria-label={label} className={"set-switch" + (checked ? " on" : "")} onClick={() => onChange(!checked)}>
        <span className="set-knob" />
      </button>
    </Row>
  );
}

function Segmented<T extends string>({ options, value, onChange, label }: { options: { key: T; label: string; hint?: string }[]; value: T; onChange(v: T): void; label: string }) {
  return (
    <div className="set-seg" role="group" aria-label={label}>
      {options.map((o) => (
        <button key={o.key} type="button" title={o.hint} aria-pressed={value === o.key} className={"set-seg-btn" + (value === o.key ? " on" : "")} onClick={() => onChange(o.key)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

function Slider({
  label,
  hint,
  value,
  def,
  fmt,
  bound,
  onChange,
}: {
  label: string;
  hint?: string;
  value: number;
  def: number;
  fmt(v: number): string;
  bound: { min: number; max: number; step: number };
  onChange(v: number): void;
}) {
  return (
    <Row
      label={
        <>
          {label} <span className="set-value">{fmt(value)}</span>
          {value !== def ? <span className="set-default">默认 {fmt(def)}</span> : null}
        </>
      }
      hint={hint}
    >
      <input type="range" aria-label={label} min={bound.min} max={bound.max} step={bound.step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
    </Row>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="set-section" aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      {children}
    </section>
  );
}

export function SettingsDialog(p: SettingsDialogProps) {
  const a = p.appearance;
  const pr = p.prefs;
  const setA = <K extends keyof Appearance>(k: K, v: Appearance[K]) => p.onAppearance({ ...a, [k]: v });
  const setP = <K extends keyof Preferences>(k: K, v: Preferences[K]) => p.onPreferences({ ...pr, [k]: v });
  const extra = [...(p.extra ?? [])].sort((x, y) => (x.order ?? 100) - (y.order ?? 100));
  const extraIn = (title: string) =>
    extra
      .filter((e) => e.title === title)
      .map((e) => <div key={e.id}>{e.render()}</div>)
      .filter(Boolean);
  const others = extra.filter((e) => !(SECTION_TITLES as readonly string[]).includes(e.title));
  const mode = syncMode(p.sync.account, !!p.sync.localServerRunning);
  const s = p.sync;
  const st = p.storage;
  const version = p.version ?? APP_VERSION;
  const aiBlocks = extraIn("AI");
  const storageBlocks = extraIn("存储位置");
  const attach = ATTACH.find((x) => x.key === pr.attachMode) ?? ATTACH[0];

  return (
    <div className="dlg-mask set-mask" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="set-card" role="dialog" aria-modal="true" aria-label="设置">
        <header className="set-head">
          <h2>设置</h2>
          <button type="button" className="tb-btn" title="关闭" aria-label="关闭" onClick={p.onClose}>
            <Icon name="close" size={16} />
          </button>
        </header>
        <div className="set-body">
          <Section title="外观">
            <Row label="主题">
              <Segmented label="主题" options={THEMES} value={a.theme} onChange={(v) => setA("theme", v)} />
            </Row>
            <Row label="配色" hint="纸与墨。深浅两版都有，切换深色不会掉回默认" />
            <div className="set-palettes" role="radiogroup" aria-label="配色主题">
              {PALETTE_ROWS.map((row) => (
                <button
                  key={row.key}
                  type="button"
                  role="radio"
                  aria-checked={a.palette === row.key}
                  title={row.hint}
                  className={"set-palette" + (a.palette === row.key ? " on" : "")}
                  onClick={() => setA("palette", row.key)}
                >
                  <span className="set-swatches">
                    {row.swatch.map((c) => (
                      <span key={c} className="set-swatch" style={{ background: c }} />
                    ))}
                  </span>
                  {row.label}
                </button>
              ))}
            </div>
            <Row label="正文字体">
              <Segmented label="正文字体" options={FONTS} value={a.font} onChange={(v) => setA("font", v)} />
            </Row>
            <Slider label="正文字号" value={a.fontSize} def={DEFAULT_APPEARANCE.fontSize} fmt={(v) => `${v}px`} bound={APPEARANCE_BOUNDS.fontSize} onChange={(v) => setA("fontSize", v)} />
            <Slider
              label="正文宽度"
              hint="编辑与阅读共用同一个宽度，切换视图时文字不会重排。"
              value={a.measure}
              def={DEFAULT_APPEARANCE.measure}
              fmt={(v) => `${v}px`}
              bound={APPEARANCE_BOUNDS.measure}
              onChange={(v) => setA("measure", v)}
            />
            <Slider
              label="行高"
              hint="中文比拉丁需要更松的行距，1.75 是舒适下限。"
              value={a.lineHeight}
              def={DEFAULT_APPEARANCE.lineHeight}
              fmt={(v) => v.toFixed(2)}
              bound={APPEARANCE_BOUNDS.lineHeight}
              onChange={(v) => setA("lineHeight", Math.round(v * 100) / 100)}
            />
            <div className="set-sample md-preview">
              <h4>样张</h4>
              <p>今天研究了 Agent 的编排方式。核心结论是：让模型自己决定调用顺序， 比写死流程更稳，前提是工具的返回要足够结构化。</p>
            </div>
            <button type="button" className="btn" onClick={() => p.onAppearance({ ...DEFAULT_APPEARANCE })}>
              恢复默认外观
            </button>
          </Section>

          <Section title="编辑器">
            <Row label="打开笔记时" hint="默认进编辑态；常写完就读的人可以改成阅读">
              <Segmented
                label="打开笔记时"
                options={[
                  { key: "edit", label: "编辑" },
                  { key: "read", label: "阅读" },
                ]}
                value={pr.defaultView}
                onChange={(v) => setP("defaultView", v)}
              />
            </Row>
            <SwitchRow label="编辑态实时预览" hint="标题字号、加粗、任务框直接在源码上渲染。关掉就是纯 Markdown 源码" checked={pr.livePreview} onChange={(v) => setP("livePreview", v)} />
            <SwitchRow label="标题跟随文件名" hint="正文第一个 # 标题改了，文件名跟着改。关掉后文件名只能手动重命名" checked={pr.titleSync} onChange={(v) => setP("titleSync", v)} />
            <Row label="插入的图片存到哪" hint="只影响以后新插入的图片；已经在库里的一张都不动">
              <Segmented label="插入的图片存到哪" options={ATTACH} value={pr.attachMode} onChange={(v) => setP("attachMode", v)} />
            </Row>
            <div className="set-note">{attach.hint}</div>
            <Row label="HTML 文件里的脚本" hint="沙箱里运行，碰不到笔记和账号；工具存的数据落到同名 .data.json，随笔记同步">
              <Segmented
                label="HTML 文件里的脚本"
                options={[
                  { key: "ask", label: "按文件允许" },
                  { key: "always", label: "一律运行" },
                ]}
                value={pr.htmlScripts}
                onChange={(v) => setP("htmlScripts", v)}
              />
            </Row>
            <div className="set-note">
              {pr.htmlScripts === "ask"
                ? "打开带脚本的页面时先不跑，点「运行脚本」才跑；已允许 " + pr.htmlScriptFiles.length + " 个文件"
                : "所有 HTML 打开就跑脚本。库里会存别人发来的网页的话，建议用「按文件允许」"}
            </div>
          </Section>

          {aiBlocks.length ? <Section title="AI">{aiBlocks}</Section> : null}

          {st || storageBlocks.length ? (
            <Section title="存储位置">
              {st ? <StorageRows st={st} /> : null}
              {storageBlocks}
            </Section>
          ) : null}

          <Section title="同步">
            <div className={"set-mode tone-" + mode.tone}>
              <span className="set-badge">{mode.badge}</span>
              <span>{mode.text}</span>
            </div>
            {s.localServer ?? null}
            {extraIn("同步")}
            {s.account ? (
              <>
                <Row label={accountLabel(s.account, !!s.localServerDown)} hint={s.account.serverUrl}>
                  <button type="button" className="btn" disabled={s.syncing} onClick={s.onSyncNow}>
                    {s.syncing ? "同步中…" : "立即同步"}
                  </button>
                </Row>
                {s.localServerDown ? (
                  <div className="set-error">{LOCAL_SERVER_DOWN_TEXT}</div>
                ) : s.lastError ? (
                  <div className="set-error">上次同步没成功：{s.lastError}</div>
                ) : null}
                <SwitchRow
                  label="自动同步"
                  hint="启动时、窗口回到前台时、每 60 秒，以及每次编辑落盘后各同步一次。关掉后一次都不碰服务器，只能手动点「同步」"
                  checked={pr.autoSync}
                  onChange={(v) => setP("autoSync", v)}
                />
                {!s.localServerRunning && s.onAddDevice ? (
                  <Row label="添加设备" hint="生成一个 6 位配对码。在手机上打开 Larko Note，选「配对码」填进去即可—— 不用输地址、不用输密码">
                    <button type="button" className="btn" onClick={s.onAddDevice}>
                      生成配对码
                    </button>
                  </Row>
                ) : null}
                <Row label="换一台服务器" hint="想让「电脑关机时手机也能同步」，就把服务端放到一台常开的机器上，在这里填它的地址。 本机笔记不会动，连上后自动对账合并">
                  <button
                    type="button"
                    className="btn"
                    onClick={() => {
                      p.onClose();
                      s.onLogin();
                    }}
                  >
                    换服务器…
                  </button>
                </Row>
                <Row label="退出同步" hint="只断开这台设备与服务器的连接，本机笔记一篇都不会删，之后随时能再连回来">
                  <button type="button" className="btn danger" onClick={s.onLogout}>
                    退出同步
                  </button>
                </Row>
              </>
            ) : (
              <>
                <div className="set-note">当前是本地模式，笔记只存在这台设备上。开启同步之后，多台设备之间就会自动流动； 不开也能一直用。</div>
                <Row label="连到一台服务器" hint="已经有服务器（自己搭的、或另一台电脑开着上面那个开关）就走这里">
                  <button
                    type="button"
                    className="btn primary"
                    onClick={() => {
                      p.onClose();
                      s.onLogin();
                    }}
                  >
                    开启同步
                  </button>
                </Row>
              </>
            )}
          </Section>

          <Section title="Agent 接入">
            {p.agent}
            {extraIn("Agent 接入")}
          </Section>

          <Section title="快捷键">
            <table className="set-keys">
              <tbody>
                {SHORTCUTS.map(([k, w]) => (
                  <tr key={k}>
                    <td>
                      <kbd>{k}</kbd>
                    </td>
                    <td>{w}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <div className="set-note">暂不支持自定义快捷键。</div>
            {extraIn("快捷键")}
          </Section>

          {others.map((e) => (
            <Section key={e.id} title={e.title}>
              {e.render()}
            </Section>
          ))}

          <Section title="关于">
            <Row label={"当前版本 v" + version}>
              {p.onCheckUpdate ? (
                <button type="button" className="btn" onClick={p.onCheckUpdate}>
                  检查更新
                </button>
              ) : undefined}
            </Row>
            {extraIn("关于")}
            <div className="set-note">
              {st?.folder
                ? "笔记就是你磁盘上的普通 Markdown 文件。卸载本软件后，用任何编辑器都能继续打开。"
                : st?.canPick
                  ? "当前笔记存在应用内部存储里，卸载会一并删除。在上面的「存储位置」选一个磁盘文件夹，笔记就会变成随时能用别的编辑器打开的普通 Markdown 文件。"
                  : "当前笔记存在浏览器的私有存储里，清除站点数据会一并删除。桌面版和手机 App 可以把它换成磁盘上的普通 Markdown 文件。"}
            </div>
          </Section>
        </div>
      </div>
    </div>
  );
}

function StorageRows({ st }: { st: StorageBlock }) {
  return (
    <>
      {st.folder ? (
        <Row label="磁盘文件夹" hint={st.folder} title={st.folder} />
      ) : (
        <Row label="应用内部存储" hint="笔记保存在应用私有空间里。卸载应用会连同笔记一起删除，其它编辑器也打不开。" />
      )}
      {st.canPick && st.onPick ? (
        <button type="button" className="btn" onClick={st.onPick}>
          {st.folder ? "换个位置…" : "选择文件夹…"}
        </button>
      ) : (
        <div className="set-note">此版本无法选择目录</div>
      )}
      {st.folder ? (
        <>
          <div className="set-note">
            {"笔记就是这个文件夹里的普通 .md 文件，可以直接用别的编辑器打开、用网盘同步、 或者随时备份。换位置时会把现有 " + st.fileCount + " 个文件复制过去。"}
          </div>
          {st.onUnbind ? (
            <Row label="改回应用内部存储" hint="磁盘上的原文件会保留，不会被删除">
              <button type="button" className="btn" onClick={st.onUnbind}>
                改回内部存储
              </button>
            </Row>
          ) : null}
        </>
      ) : (
        <div className="set-note">
          ⚠️ 放在内部存储里的笔记，卸载或「清除数据」后<b>无法找回</b>，也没法用别的工具打开。
          {st.android ? (
            <>
              点「选择文件夹…」会打开系统的目录选择器。选好之后笔记就存在那个目录里 （比如「文档」，或某个网盘的同步目录），<b>卸载应用也不会跟着删</b>， 用别的编辑器也能直接打开。
            </>
          ) : st.inShell ? (
            "选一个磁盘文件夹，笔记就变成随时能备份、能用别的编辑器打开的普通文件。"
          ) : (
            "网页版只能用浏览器的私有存储，换不了位置。想让笔记落到磁盘上、 能用别的编辑器打开，请改用桌面版或手机 App；也可以先开启同步， 笔记会流到已经绑好文件夹的那台设备上。"
          )}
        </div>
      )}
    </>
  );
}
