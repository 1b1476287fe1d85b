// One picture of the vault, fitted to the pane or at a chosen zoom.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { IMAGE_ZOOM_STEPS, imageFitZoom } from "../pdf/zoom";
import { BarButton, useStepZoom, ZoomButtons } from "../zoomControls";

export interface ImageViewerProps {
  url: string;
  path: string;
  onClose(): void;
  onOpenExternal?: () => void;
}

export function ImageViewer({ url, path, onClose, onOpenExternal }: ImageViewerProps) {
  const [natural, setNatural] = useState<{ w: number; h: number }>({ w: 0, h: 0 });
  const [fit, setFit] = useState(1);
  const [failed, setFailed] = useState(false);
  const paneRef = useRef<HTMLDivElement | null>(null);
  const z = useStepZoom(IMAGE_ZOOM_STEPS, fit, paneRef);
  const { setZoom } = z;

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

  const eff = z.eff;
  const name = path.slice(path.lastIndexOf("/") + 1);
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
        <ZoomButtons z={z} className="img-zoom" fitText="适应窗口" />
        {onOpenExternal ? <BarButton label="用系统应用打开" icon="external-link" onClick={onOpenExternal} /> : null}
        <BarButton label="关闭" icon="close" onClick={onClose} />
      </div>
      <div
        className="img-pane"
        ref={paneRef}
        onWheel={z.onWheel}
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
            onDoubleClick={() => setZoom((cur) => (cur === 1 ? null : 1))}
          />
        )}
      </div>
    </div>
  );
}
