// The zoom both viewers share: stepping through their own list of steps from
// the buttons or Ctrl with the wheel, a button that returns to fitting, and
// the bar's icon buttons.

import { useEffect, useState, type Dispatch, type ReactElement, type RefObject, type SetStateAction, type WheelEvent } from "react";
import { Icon, type IconName } from "../ui/Icon";
import { percent, zoomIn, zoomOut } from "./pdf/zoom";

export interface StepZoom {
  /** The chosen zoom, or null while fitting. */
  zoom: number | null;
  /** The zoom in effect: the chosen one, else the fit. */
  eff: number;
  setZoom: Dispatch<SetStateAction<number | null>>;
  zoomIn(): void;
  zoomOut(): void;
  /** The pane's wheel handler: Ctrl with the wheel away from the user zooms in, towards zooms out. */
  onWheel(e: WheelEvent): void;
}

export function useStepZoom(steps: readonly number[], fit: number, paneRef: RefObject<HTMLElement | null>): StepZoom {
  const [zoom, setZoom] = useState<number | null>(null);
  const eff = zoom ?? fit;
  // React's wheel listener is passive; the page must not scroll on Ctrl + wheel.
  useEffect(() => {
    const pane = paneRef.current;
    if (!pane) return;
    const stop = (e: globalThis.WheelEvent) => {
      if (e.ctrlKey) e.preventDefault();
    };
    pane.addEventListener("wheel", stop, { passive: false });
    return () => pane.removeEventListener("wheel", stop);
  }, [paneRef]);
  return {
    zoom,
    eff,
    setZoom,
    zoomIn: () => setZoom(zoomIn(steps, eff)),
    zoomOut: () => setZoom(zoomOut(steps, eff)),
    onWheel: (e) => {
      if (!e.ctrlKey) return;
      setZoom(e.deltaY < 0 ? zoomIn(steps, eff) : zoomOut(steps, eff));
    },
  };
}

/** An icon button of a viewer's bar, its text as title and label. */
export function BarButton({ label, icon, onClick, disabled }: { label: string; icon: IconName; onClick(): void; disabled?: boolean }): ReactElement {
  return (
    <button type="button" className="tb-btn" title={label} aria-label={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} size={16} />
    </button>
  );
}

/** "缩小", the button that returns to fitting (showing the zoom otherwise), "放大". */
export function ZoomButtons({ z, className, fitText }: { z: StepZoom; className: string; fitText: string }): ReactElement {
  return (
    <>
      <BarButton label="缩小" icon="zoom-out" onClick={z.zoomOut} />
      <button type="button" className={"btn " + className} title={"点击恢复「" + fitText + "」"} onClick={() => z.setZoom(null)}>
        {z.zoom === null ? fitText : percent(z.eff)}
      </button>
      <BarButton label="放大" icon="zoom-in" onClick={z.zoomIn} />
    </>
  );
}
