import { expect, test } from "vitest";
import { IMAGE_ZOOM_STEPS, PDF_ZOOM_STEPS, imageFitZoom, pdfFitZoom, zoomIn, zoomOut } from "../../src/viewers/pdf/zoom";
import { viewerKind } from "../../src/viewers/host";

test("zoom steps", () => {
  expect(zoomIn(PDF_ZOOM_STEPS, 1.1)).toBe(1.25);
  expect(zoomOut(PDF_ZOOM_STEPS, 1.1)).toBe(1);
  expect(zoomIn(PDF_ZOOM_STEPS, 3)).toBe(3);
  expect(zoomOut(PDF_ZOOM_STEPS, 0.5)).toBe(0.5);
  expect(zoomIn(IMAGE_ZOOM_STEPS, 0.999)).toBe(1.25);
  expect(zoomOut(IMAGE_ZOOM_STEPS, 0.1)).toBe(0.25);
});

test("fit zooms", () => {
  expect(pdfFitZoom(612, 1000)).toBeCloseTo(936 / 612);
  expect(pdfFitZoom(612, 100)).toBeCloseTo(240 / 612);
  expect(pdfFitZoom(10, 5000)).toBe(3);
  expect(pdfFitZoom(0, 800)).toBe(1);
  expect(imageFitZoom(200, 100, 800, 600)).toBe(1);
  expect(imageFitZoom(4000, 1000, 848, 600)).toBeCloseTo(0.2);
  expect(imageFitZoom(4000, 4000, 10, 10)).toBeCloseTo(80 / 4000);
});

test.each([
  ["a.base", "base"],
  ["x/A.HTM", "html"],
  ["b.html", "html"],
  ["c.Pdf", "pdf"],
  ["d.jpeg", "image"],
  ["e.svg", "image"],
  ["f.md", null],
  ["g.canvas", null],
  ["noext", null],
])("%s opens in %s", (p, k) => {
  expect(viewerKind(p)).toBe(k);
});
