// A PDF's pages one below the other. Pages render as they come near the
// visible part of the pane; pages far away give their canvases back, so a
// long document holds only a few screens of pixels.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PDFDocumentLoadingTask, PDFDocumentProxy, RenderTask } from "pdfjs-dist";
import { BarButton, useStepZoom, ZoomButtons } from "../zoomControls";
import { loadPdfJs } from "./pdfjs";
import { PDF_ZOOM_STEPS, pdfFitZoom } from "./zoom";

export interface PdfViewerProps {
  url: string;
  path: string;
  onClose(): void;
  onOpenExternal?: () => void;
  toast?: (text: string, kind: "info" | "ok" | "error") => void;
}

/** Pages this close to the visible part render. */
const RENDER_BAND_PX = 600;
/** Pages farther than this give their pixels back. */
const RELEASE_BAND_PX = 2400;

function errMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function PdfViewer({ url, path, onClose, onOpenExternal, toast }: PdfViewerProps) {
  const [pageCount, setPageCount] = useState(0);
  const [current, setCurrent] = useState(1);
  const [fitZoom, setFitZoom] = useState(1);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [pageSize, setPageSize] = useState<{ w: number; h: number } | null>(null);
  const paneRef = useRef<HTMLDivElement | null>(null);
  const docRef = useRef<PDFDocumentProxy | null>(null);
  const taskRef = useRef<PDFDocumentLoadingTask | null>(null);
  const rendered = useRef(new Set<string>());
  const tasks = useRef(new Map<number, RenderTask>());
  const holders = useRef<(HTMLDivElement | null)[]>([]);
  const canvases = useRef(new Map<number, HTMLCanvasElement>());
  const toastRef = useRef(toast);
  toastRef.current = toast;
  const z = useStepZoom(PDF_ZOOM_STEPS, fitZoom, paneRef);
  const { zoom, eff } = z;
  const effRef = useRef(eff);
  effRef.current = eff;

  const cancelAll = () => {
    for (const t of tasks.current.values()) t.cancel();
    tasks.current.clear();
  };

  // Opening and letting go of the document.
  useEffect(() => {
    let gone = false;
    setLoading(true);
    setError(null);
    setPageCount(0);
    setCurrent(1);
    setPageSize(null);
    rendered.current.clear();
    void (async () => {
      try {
        const pdfjs = await loadPdfJs();
        if (gone) return;
        const task = pdfjs.getDocument({ url, isEvalSupported: false });
        taskRef.current = task;
        const doc = await task.promise;
        if (gone) {
          void task.destroy();
          return;
        }
        docRef.current = doc;
        let size: { w: number; h: number } | null = null;
        try {
          const vp = (await doc.getPage(1)).getViewport({ scale: 1 });
          size = { w: vp.width, h: vp.height };
        } catch {
          size = null;
        }
        if (gone) return;
        setPageSize(size);
        setPageCount(doc.numPages);
        setCurrent(1);
      } catch (e) {
        if (!gone) setError(errMessage(e));
      } finally {
        if (!gone) setLoading(false);
      }
    })();
    return () => {
      gone = true;
      cancelAll();
      rendered.current.clear();
      for (const c of canvases.current.values()) {
        c.width = 0;
        c.height = 0;
      }
      canvases.current.clear();
      docRef.current = null;
      const task = taskRef.current;
      taskRef.current = null;
      if (task) void task.destroy();
    };
  }, [url]);

  // Fit width: on load and, while fitting, whenever the pane changes size.
  useLayoutEffect(() => {
    const pane = paneRef.current;
    if (!pane || !pageCount) return;
    const compute = () => setFitZoom(pageSize ? pdfFitZoom(pageSize.w, pane.clientWidth) : 1);
    compute();
    if (zoom !== null || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(compute);
    ro.observe(pane);
    return () => ro.disconnect();
  }, [pageCount, pageSize, zoom]);

  const renderPage = useCallback(async (n: number) => {
    const doc = docRef.current;
    const holder = holders.current[n - 1];
    if (!doc || !holder) return;
    const z = effRef.current;
    const key = `${n}@${z.toFixed(3)}`;
    if (rendered.current.has(key)) return;
    rendered.current.add(key);
    try {
      const page = await doc.getPage(n);
      if (docRef.current !== doc || effRef.current !== z) return;
      const vp = page.getViewport({ scale: z });
      const r = Math.min(2, window.devicePixelRatio || 1);
      let canvas = canvases.current.get(n);
      if (!canvas) {
        canvas = document.createElement("canvas");
        canvas.className = "pdf-canvas";
        canvases.current.set(n, canvas);
        holder.appendChild(canvas);
      }
      canvas.width = Math.floor(vp.width * r);
      canvas.height = Math.floor(vp.height * r);
      canvas.style.width = `${Math.floor(vp.width)}px`;
      canvas.style.height = `${Math.floor(vp.height)}px`;
      holder.style.width = canvas.style.width;
      holder.style.height = canvas.style.height;
      const ctx = canvas.getContext("2d");
      if (!ctx) throw new Error("canvas unavailable");
      tasks.current.get(n)?.cancel();
      const task = page.render({ canvas, canvasContext: ctx, viewport: vp, transform: r !== 1 ? [r, 0, 0, r, 0, 0] : undefined });
      tasks.current.set(n, task);
      await task.promise;
      if (tasks.current.get(n) === task) tasks.current.delete(n);
    } catch (e) {
      const msg = errMessage(e);
      if (/cancel/i.test(msg)) return;
      rendered.current.delete(key);
      toastRef.current?.(`第 ${n} 页渲染失败：${msg}`, "error");
    }
  }, []);

  const releasePage = useCallback((n: number) => {
    tasks.current.get(n)?.cancel();
    tasks.current.delete(n);
    for (const k of [...rendered.current]) if (k.startsWith(`${n}@`)) rendered.current.delete(k);
    const c = canvases.current.get(n);
    if (c) {
      c.width = 0;
      c.height = 0;
      c.remove();
      canvases.current.delete(n);
    }
  }, []);

  // A zoom change drops what was drawn; the observers below draw the pages in view again.
  useEffect(() => {
    cancelAll();
    rendered.current.clear();
  }, [eff]);

  useEffect(() => {
    const pane = paneRef.current;
    if (!pane || !pageCount) return;
    const els = holders.current.slice(0, pageCount).filter((x): x is HTMLDivElement => !!x);
    if (typeof IntersectionObserver === "undefined") {
      for (let n = 1; n <= pageCount; n++) void renderPage(n);
      return;
    }
    const near = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (e.isIntersecting) void renderPage(Number((e.target as HTMLElement).dataset.page));
      },
      { root: pane, rootMargin: `${RENDER_BAND_PX}px 0px` },
    );
    const far = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (!e.isIntersecting) releasePage(Number((e.target as HTMLElement).dataset.page));
      },
      { root: pane, rootMargin: `${RELEASE_BAND_PX}px 0px` },
    );
    for (const el of els) {
      near.observe(el);
      far.observe(el);
    }
    return () => {
      near.disconnect();
      far.disconnect();
    };
  }, [pageCount, eff, renderPage, releasePage]);

  const track = useCallback(() => {
    const pane = paneRef.current;
    if (!pane) return;
    const line = pane.getBoundingClientRect().top + pane.clientHeight * 0.3;
    let cur = 1;
    for (let i = 0; i < pageCount; i++) {
      const el = holders.current[i];
      if (!el) continue;
      if (el.getBoundingClientRect().top <= line) cur = i + 1;
      else break;
    }
    setCurrent(cur);
  }, [pageCount]);

  useEffect(() => {
    track();
  }, [track, eff]);

  const goTo = (n: number) => {
    if (!pageCount) return;
    const p = Math.min(pageCount, Math.max(1, n));
    holders.current[p - 1]?.scrollIntoView({ behavior: "smooth", block: "start" });
    setCurrent(p);
  };

  const name = path.slice(path.lastIndexOf("/") + 1);
  const holderW = pageSize ? Math.floor(pageSize.w * eff) : undefined;
  const holderH = pageSize ? Math.floor(pageSize.h * eff) : undefined;
  return (
    <div className="pdf-view">
      <div className="pdf-bar">
        <span className="pdf-name" title={path}>
          {name}
        </span>
        <span className="pdf-spacer" />
        <BarButton label="上一页" icon="page-left" onClick={() => goTo(current - 1)} disabled={!pageCount} />
        <span className="pdf-page" aria-live="polite">
          {pageCount ? `${current} / ${pageCount}` : "—"}
        </span>
        <BarButton label="下一页" icon="page-right" onClick={() => goTo(current + 1)} disabled={!pageCount} />
        <ZoomButtons z={z} className="pdf-zoom" fitText="适应宽度" />
        {onOpenExternal ? <BarButton label="用系统应用打开" icon="external-link" onClick={onOpenExternal} /> : null}
        <BarButton label="关闭预览" icon="close" onClick={onClose} />
      </div>
      <div className="pdf-pane" ref={paneRef} onScroll={track} onWheel={z.onWheel}>
        {loading ? <div className="pdf-status">正在打开 PDF…</div> : null}
        {error !== null ? (
          <div className="pdf-status pdf-error">
            打不开这个 PDF：{error}
            {onOpenExternal ? (
              <button type="button" className="link-btn" onClick={onOpenExternal}>
                用系统应用打开
              </button>
            ) : null}
          </div>
        ) : null}
        {Array.from({ length: pageCount }, (_, i) => (
          <div
            key={i}
            className="pdf-page-holder"
            data-page={i + 1}
            ref={(el) => {
              holders.current[i] = el;
            }}
            style={{ width: holderW, height: holderH }}
          />
        ))}
      </div>
    </div>
  );
}
