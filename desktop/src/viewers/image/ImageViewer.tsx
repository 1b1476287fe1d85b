// One picture of the vault, fitted to the pane or at a chosen zoom.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Icon } from "../../workspace/Icon";
import { IMAGE_ZOOM_STEPS, imageFitZoom, percent, zoomIn, zoomOut } from "../pdf/zoom";

export interface ImageViewerProps {
  url: string;
  path: string;
  onClose(): void;
  onOpenExternal?: () => void;
}

export function ImageViewer({ url, path, onClose, onOpenExternal }: ImageViewerProps) {
  const [natural, setNatural] = useState<{ w: number; h: number }>({ w: 0, h: 0 });
  const [zoom, setZoom] = useState<number | null>(null);
  const [fit, setFit] = useState(1);
  const [failed, setFailed] = useState(false);
  const paneRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    setNatural({ w: 0, h: 0 });
    setZoom(null);
    setFailed(false);
  }, [url]);

  useLayoutEffect(() => {
    const pane = paneRef.current;
    if (!pane || !natural.w) return;
    const compute = () => setFit(imageFitZoom(natural.w, natural.h, pane.clientWidth, pane.clientHeight));
    compute();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(compute);
    ro.observe(pane);
    return () => ro.disconnect();
  }, [natural]);

  useEffect(() => {
    const pane = paneRef.current;
    if (!pane) return;
    const stop = (e: WheelEvent) => {
      if (e.ctrlKey) e.preventDefault();
    };
    pane.addEventListener("wheel", stop, { passive: false });
    return () => pane.removeEventListener("wheel", stop);
  }, []);

  const eff = zoom ?? fit;
  const name = path.slice(path.lastIndexOf("/") + 1);
  const iconBtn = (label: string, icon: string, run: () => void) => (
    <button type="button" className="tb-btn" title={label} aria-label={label} onClick={run}>
      <Icon name={icon as never} size={16} />
    </button>
  );
  return (
    <div className="img-viewer">
      <div className="img-bar">
        <span className="img-name" title={path}>
          {name}
        </span>
        {natural.w ? (
          <span className="img-size" title="原始尺寸">
            {natural.w} × {natural.h}
          </span>
        ) : null}
        <span className="img-spacer" />
        {iconBtn("缩小", "zoom-out", () => setZoom(zoomOut(IMAGE_ZOOM_STEPS, eff)))}
        <button type="button" className="btn img-zoom" title="点击恢复「适应窗口」" onClick={() => setZoom(null)}>
          {zoom === null ? "适应窗口" : percent(eff)}
        </button>
        {iconBtn("放大", "zoom-in", () => setZoom(zoomIn(IMAGE_ZOOM_STEPS, eff)))}
        {onOpenExternal ? iconBtn("用系统应用打开", "external-link", onOpenExternal) : null}
        {iconBtn("关闭", "close", onClose)}
      </div>
      <div
        className="img-pane"
        ref={paneRef}
        onWheel={(e) => {
          if (!e.ctrlKey) return;
          setZoom(e.deltaY < 0 ? zoomIn(IMAGE_ZOOM_STEPS, eff) : zoomOut(IMAGE_ZOOM_STEPS, eff));
        }}
      >
        {failed ? (
          <div className="img-error">
            这张图片打不开：{path}
            {onOpenExternal ? (
              <button type="button" className="link-btn" onClick={onOpenExternal}>
                用系统应用打开
              </button>
            ) : null}
          </div>
        ) : (
          <img
            className="img-picture"
            src={url}
            alt={name}
            draggable={false}
            style={natural.w ? { width: Math.round(natural.w * eff), height: "auto", maxWidth: "none", maxHeight: "none" } : undefined}
            onLoad={(e) => setNatural({ w: e.currentTarget.naturalWidth, h: e.currentTarget.naturalHeight })}
            onError={() => setFailed(true)}
            onDoubleClick={() => setZoom((z) => (z === 1 ? null : 1))}
          />
        )}
      </div>
    </div>
  );
}
