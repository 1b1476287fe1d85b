// @vitest-environment jsdom
import { act, useRef } from "react";
import { afterEach, expect, test } from "vitest";
import { PDF_ZOOM_STEPS } from "../../src/viewers/pdf/zoom";
import { useStepZoom, ZoomButtons } from "../../src/viewers/zoomControls";
import { click, mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function Viewer({ fit }: { fit: number }) {
  const pane = useRef<HTMLDivElement | null>(null);
  const z = useStepZoom(PDF_ZOOM_STEPS, fit, pane);
  return (
    <>
      <ZoomButtons z={z} className="pdf-zoom" fitText="适应宽度" />
      <div className="pane" ref={pane} onWheel={z.onWheel} />
    </>
  );
}

function wheel(el: Element, deltaY: number, ctrlKey: boolean): boolean {
  const e = new WheelEvent("wheel", { deltaY, ctrlKey, bubbles: true, cancelable: true });
  act(() => void el.dispatchEvent(e));
  return e.defaultPrevented;
}

test("the buttons and Ctrl with the wheel step from the fit; the zoom button returns to fitting", () => {
  m = mount(<Viewer fit={1.1} />);
  const label = () => m!.host.querySelector(".pdf-zoom")!.textContent;
  const button = (name: string) => m!.host.querySelector(`[aria-label="${name}"]`);
  expect([label(), m.host.querySelector(".pdf-zoom")!.getAttribute("title")]).toEqual(["适应宽度", "点击恢复「适应宽度」"]);
  click(button("放大"));
  expect(label()).toBe("125%");
  click(m.host.querySelector(".pdf-zoom"));
  click(button("缩小"));
  expect(label()).toBe("100%");
  const pane = m.host.querySelector(".pane")!;
  // A plain wheel scrolls the pane and leaves the zoom alone; with Ctrl it zooms and the page stays put.
  expect([wheel(pane, -100, false), label()]).toEqual([false, "100%"]);
  expect([wheel(pane, -100, true), label()]).toEqual([true, "125%"]);
  expect([wheel(pane, 100, true), wheel(pane, 100, true), label()]).toEqual([true, true, "80%"]);
  for (let i = 0; i < 10; i++) click(button("放大"));
  expect(label()).toBe("300%");
});
