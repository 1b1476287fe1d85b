// Zoom steps shared by the PDF and image viewers.

export const PDF_ZOOM_STEPS = [0.5, 0.67, 0.8, 1, 1.25, 1.5, 2, 3] as const;
export const IMAGE_ZOOM_STEPS = [0.25, 0.5, 0.67, 0.8, 1, 1.25, 1.5, 2, 3, 4] as const;

export function zoomIn(steps: readonly number[], z: number): number {
  return steps.find((s) => s > z + 0.001) ?? steps[steps.length - 1];
}

export function zoomOut(steps: readonly number[], z: number): number {
  for (let i = steps.length - 1; i >= 0; i--) if (steps[i] < z - 0.001) return steps[i];
  return steps[0];
}

/** The fit-width zoom of a PDF page `pageWidth` wide in a pane `paneWidth` wide. */
export function pdfFitZoom(pageWidth: number, paneWidth: number): number {
  if (!(pageWidth > 0)) return 1;
  const avail = Math.max(240, paneWidth - 64);
  return Math.min(3, Math.max(0.3, avail / pageWidth));
}

/** The zoom that fits a picture into its pane; never enlarges it. */
export function imageFitZoom(w: number, h: number, paneW: number, paneH: number): number {
  if (!(w > 0) || !(h > 0)) return 1;
  return Math.min(1, Math.max(80, paneW - 48) / w, Math.max(80, paneH - 48) / h);
}

export function percent(z: number): string {
  return `${Math.round(z * 100)}%`;
}
