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
  // What the picture at `url` turned out to be. Kept with its address: a
  // small picture may load before the effects of a new address run, and a
  // reset there would throw its size away.
  const [seen, setSeen] = useState<{ url: string; w: number; h: number; failed: boolean } | null>(null);
  const mine = seen?.url === url ? seen : null;
  const failed = !!mine?.failed;
  const natural = mine && !mine.failed ? { w: mine.w, h: mine.h } : { w: 0, h: 0 };
  const [fit, setFit] = useState(1);
  const paneRef = useRef<HTMLDivElement | null>(null);
  const imgRef = useRef<HTMLImageElement | null>(null);
  const z = useStepZoom(IMAGE_ZOOM_STEPS, fit, paneRef);
  const { setZoom } = z;

  const loaded = (img: HTMLImageElement) => {
    const { naturalWidth: w, naturalHeight: h } = img;
    // A raster picture of no size drew nothing; an SVG may have no size of its own.
    const failed = !(w && h) && !/\.svg$/i.test(path);
    setSeen({ url, w, h, failed });
  };

  useEffect(() => {
    setZoom(null);
    // WebKit fires neither "load" nor "error" for some bytes it cannot draw
    // (a PNG cut short): the pane would stay blank. Decoding says so.
    let gone = false;
    const img = imgRef.current;
    img?.decode?.().then(
      () => {
        if (!gone) loaded(img);
      },
      () => {
        if (!gone && !img.naturalWidth) setSeen({ url, w: 0, h: 0, failed: true });
      },
    );
    return () => {
      gone = true;
    };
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
  }, [natural.w, natural.h]);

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
            ref={imgRef}
            className="img-picture"
            src={url}
            alt={name}
            draggable={false}
            style={natural.w ? { width: Math.round(natural.w * eff), height: "auto", maxWidth: "none", maxHeight: "none" } : undefined}
            onLoad={(e) => loaded(e.currentTarget)}
            onError={() => setSeen({ url, w: 0, h: 0, failed: true })}
            onDoubleClick={() => setZoom((cur) => (cur === 1 ? null : 1))}
          />
        )}
      </div>
    </div>
  );
}
