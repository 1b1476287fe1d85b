// An HTML file of the vault in a sandboxed frame. Scripts run only when the
// user allowed them; a running page's local storage is kept in a sidecar file.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Icon } from "../../ui/Icon";
import {
  frameDocument,
  missingNote,
  needsReflow,
  prepareFrameDoc,
  SAVE_FAILED_NOTE,
  SIDECAR_CAP,
  sidecarPath,
  utf8Length,
  writeSidecar,
  type Prepared,
} from "./html";
import { whenPageHides } from "../../ui/pageHide";

export interface HtmlNoteViewProps {
  path: string;
  html: string;
  scriptsAllowed: boolean;
  resolveAsset(path: string): Promise<string | null> | string | null;
  readText(path: string): Promise<string>;
  writeText?: (path: string, text: string) => Promise<void>;
  onScriptsToggle?: (on: boolean) => void;
  onOpenExternal?: () => void;
  onClose(): void;
  /** Releases an address made by `resolveAsset`; addresses are kept by the host's cache when absent. */
  releaseAsset?: (url: string) => void;
}

const SAVE_DELAY_MS = 400;
const NARROW_PX = 700;

const SANDBOX_PLAIN = "allow-same-origin";
const SANDBOX_SCRIPTS = "allow-scripts allow-forms allow-modals allow-downloads";
/**
 * A page whose scripts run gets a document of its own: a frame made from
 * "srcdoc" would take on the interface's content policy, which runs no
 * inline script. This document (served with its own policy) asks for the
 * page's markup once it has loaded.
 */
const SCRIPT_FRAME_URL = `${import.meta.env.BASE_URL ?? "/"}html-frame.html`;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function HtmlNoteView(props: HtmlNoteViewProps) {
  const { path, html, scriptsAllowed } = props;
  const propsRef = useRef(props);
  propsRef.current = props;
  const [prepared, setPrepared] = useState<Prepared | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [reflow, setReflow] = useState(false);
  const measured = useRef(false);
  const frameRef = useRef<HTMLIFrameElement | null>(null);
  // The storage as the page last reported it, and the page it belongs to.
  const snapshot = useRef<{ page: string; data: Record<string, string> } | null>(null);
  const dirty = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const urls = useRef<string[]>([]);
  const generation = useRef(0);
  const docRef = useRef("");
  const delivered = useRef<HTMLIFrameElement | null>(null);

  const flush = useCallback(async () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const snap = snapshot.current;
    const write = propsRef.current.writeText;
    if (!dirty.current || !snap || !write) return;
    dirty.current = false;
    const file = sidecarPath(snap.page);
    const text = writeSidecar(snap.data);
    try {
      if (utf8Length(text) > SIDECAR_CAP) throw new Error(`数据超过 ${SIDECAR_CAP / 1024 / 1024} MB 上限`);
      await write(file, text);
    } catch (e) {
      console.error("HTML 工具数据写盘失败", file, e);
      dirty.current = true;
      setNote(SAVE_FAILED_NOTE);
    }
  }, []);

  const release = () => {
    const rel = propsRef.current.releaseAsset;
    if (rel) for (const u of urls.current) rel(u);
    urls.current = [];
  };

  // A new page (path or text) starts unmeasured and unreflowed.
  useEffect(() => {
    measured.current = false;
    setReflow(false);
  }, [path, html]);

  useEffect(() => {
    const gen = ++generation.current;
    void flush();
    release();
    setPrepared(null);
    void (async () => {
      const p = await prepareFrameDoc({
        path,
        html,
        scriptsAllowed,
        resolveAsset: (x) => propsRef.current.resolveAsset(x),
        readText: (x) => propsRef.current.readText(x),
        narrow: window.innerWidth < NARROW_PX,
      });
      if (gen !== generation.current) {
        const rel = propsRef.current.releaseAsset;
        if (rel) p.urls.forEach(rel);
        return;
      }
      urls.current = p.urls;
      snapshot.current = p.storage ? { page: path, data: p.storage } : null;
      dirty.current = false;
      setNote(missingNote(p.missing));
      setPrepared(p);
    })().catch((e) => {
      if (gen === generation.current) setNote("页面准备失败：" + (e instanceof Error ? e.message : String(e)));
    });
  }, [path, html, scriptsAllowed, flush]);

  // Closing writes what is pending and lets go of the image addresses.
  useEffect(
    () => () => {
      generation.current++;
      void flush();
      release();
    },
    [flush],
  );

  // A reload or a closed tab unmounts nothing: the data still waiting for its
  // save is written when the page goes away, as the notes' texts are.
  useEffect(() => whenPageHides(() => void flush()), [flush]);

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const frame = frameRef.current;
      if (!frame || e.source !== frame.contentWindow || !isRecord(e.data)) return;
      const d = e.data;
      if (d.type === "pelnik-storage") {
        if (d.name !== "local" || !isRecord(d.data) || !snapshot.current) return;
        const data: Record<string, string> = {};
        for (const [k, v] of Object.entries(d.data)) data[k] = String(v);
        snapshot.current = { page: snapshot.current.page, data };
        dirty.current = true;
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => void flush(), SAVE_DELAY_MS);
      } else if (d.type === "pelnik-frame-ready") {
        // Once per frame: the frame is made anew for every new document.
        if (!propsRef.current.scriptsAllowed || delivered.current === frame) return;
        delivered.current = frame;
        frame.contentWindow?.postMessage({ type: "pelnik-frame-doc", html: docRef.current }, "*");
      } else if (d.type === "pelnik-measure") {
        if (measured.current) return;
        measured.current = true;
        if (d.reflow === true) setReflow(true);
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [flush]);

  const srcDoc = useMemo(
    // The storage data is read when the document is (re)built, e.g. on a reflow switch.
    () => (prepared ? frameDocument(prepared, snapshot.current?.data ?? null, reflow) : ""),
    [prepared, reflow],
  );

  docRef.current = srcDoc;
  // Each new document of a running page gets a fresh frame to be written into.
  const docVersion = useRef({ doc: "", n: 0 });
  if (docVersion.current.doc !== srcDoc) docVersion.current = { doc: srcDoc, n: docVersion.current.n + 1 };

  const onFrameLoad = () => {
    if (scriptsAllowed || measured.current || !html.trim() || window.innerWidth >= NARROW_PX) return;
    const doc = frameRef.current?.contentDocument;
    if (!doc) return;
    measured.current = true;
    try {
      if (needsReflow(doc, window.innerWidth)) setReflow(true);
    } catch {
      /* a page that cannot be measured stays as it is */
    }
  };

  const name = path.slice(path.lastIndexOf("/") + 1);
  const toggle = props.onScriptsToggle;
  const hasScripts = prepared?.hasScripts ?? false;
  return (
    <div className="html-view">
      <div className="html-bar">
        <Icon name="file" size={16} />
        <span className="html-name" title={path}>
          {name}
        </span>
        {note ? <span className="html-note">{note}</span> : null}
        <span className="html-spacer" />
        <button
          type="button"
          className={"tb-btn" + (reflow ? " on" : "")}
          aria-pressed={reflow}
          aria-label="重排以适应屏幕"
          title={reflow ? "当前：重排以适应屏幕（点这里看原始排版）" : "当前：原始排版（点这里重排以适应屏幕）"}
          onClick={() => {
            measured.current = true;
            setReflow((r) => !r);
          }}
        >
          <Icon name={reflow ? "list-ul" : "table"} size={16} />
        </button>
        {hasScripts && toggle ? (
          <button
            type="button"
            className={"tb-btn" + (scriptsAllowed ? " on" : "")}
            aria-pressed={scriptsAllowed}
            aria-label="运行脚本"
            title={scriptsAllowed ? "脚本运行中（点击停止；数据存在同名 .data.json，随笔记同步）" : "运行这个页面的脚本"}
            onClick={() => toggle(!scriptsAllowed)}
          >
            <Icon name="play" size={16} />
          </button>
        ) : null}
        {props.onOpenExternal ? (
          <button type="button" className="tb-btn" aria-label="用浏览器打开（可执行脚本）" title="用浏览器打开（可执行脚本）" onClick={props.onOpenExternal}>
            <Icon name="external-link" size={16} />
          </button>
        ) : null}
        <button type="button" className="tb-btn" aria-label="关闭" title="关闭" onClick={props.onClose}>
          <Icon name="close" size={16} />
        </button>
      </div>
      {hasScripts && !scriptsAllowed && toggle ? (
        <div className="html-hint">
          <span>这个页面带脚本，当前没有运行——按钮可能没反应、数据不会保存。</span>
          <button type="button" className="btn primary small" onClick={() => toggle(true)}>
            运行脚本
          </button>
          <span className="html-hint-sub">在隔离沙箱里跑，碰不到笔记和账号；数据存到同名 .data.json，随笔记同步</span>
        </div>
      ) : null}
      {prepared ? (
        scriptsAllowed ? (
          <iframe
            key={`run-${docVersion.current.n}`}
            ref={frameRef}
            className="html-frame"
            title={name}
            sandbox={SANDBOX_SCRIPTS}
            allow="clipboard-write"
            src={SCRIPT_FRAME_URL}
          />
        ) : (
          <iframe
            key="plain"
            ref={frameRef}
            className="html-frame"
            title={name}
            sandbox={SANDBOX_PLAIN}
            srcDoc={srcDoc}
            onLoad={onFrameLoad}
          />
        )
      ) : (
        <div className="html-frame html-loading" />
      )}
    </div>
  );
}
