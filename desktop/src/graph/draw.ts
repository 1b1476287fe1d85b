// Drawing the graph on a 2D canvas: edges in two batched paths (plain and
// dimmed), dots by kind, labels where the zoom or the emphasis asks for them.
// Only what lies inside the canvas is drawn.

import { nodeRadius, type Camera, type Graph } from "./graph";
export type { Camera } from "./graph";

export interface GraphColors {
  edge: string;
  node: string;
  virtual: string;
  current: string;
  hover: string;
  label: string;
}

export const LIGHT_COLORS: GraphColors = { edge: "#b8bcc6", node: "#6b7280", virtual: "#c9ccd3", current: "#7c5cff", hover: "#7c5cff", label: "#374151" };

export interface DrawOptions {
  width: number;
  height: number;
  camera: Camera;
  current: string | null;
  hovered: string | null;
  highlighted: Set<string> | null;
  dpr?: number;
  colors?: GraphColors;
}

export function drawGraph(ctx: CanvasRenderingContext2D, g: Graph, o: DrawOptions): void {
  const dpr = o.dpr ?? 1;
  const { x: tx, y: ty, k } = o.camera;
  const c = o.colors ?? LIGHT_COLORS;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, o.width, o.height);
  ctx.setTransform(dpr * k, 0, 0, dpr * k, dpr * tx, dpr * ty);
  // The visible part of the graph plane, with a margin for labels.
  const m = 60 / k;
  const x0 = -tx / k - m;
  const y0 = -ty / k - m;
  const x1 = (o.width - tx) / k + m;
  const y1 = (o.height - ty) / k + m;
  const pos = new Map<string, { x: number; y: number }>();
  for (const n of g.nodes) pos.set(n.path, n);
  const hl = o.highlighted;
  const dim = (p: string) => hl !== null && !hl.has(p);
  ctx.lineWidth = 1 / Math.max(k, 0.5);
  for (const pass of [true, false]) {
    ctx.beginPath();
    for (const e of g.edges) {
      const a = pos.get(e.from);
      const b = pos.get(e.to);
      if (!a || !b) continue;
      if ((a.x < x0 && b.x < x0) || (a.x > x1 && b.x > x1) || (a.y < y0 && b.y < y0) || (a.y > y1 && b.y > y1)) continue;
      if ((dim(e.from) && dim(e.to)) !== pass) continue;
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
    }
    ctx.globalAlpha = pass ? 0.25 : 0.9;
    ctx.strokeStyle = c.edge;
    ctx.stroke();
  }
  const labelsAll = k > 0.55;
  ctx.font = `${11 / Math.max(k, 0.6)}px system-ui, sans-serif`;
  ctx.textAlign = "center";
  for (const n of g.nodes) {
    if (n.x < x0 || n.x > x1 || n.y < y0 || n.y > y1) continue;
    const isCur = n.path === o.current;
    const isHover = n.path === o.hovered;
    const r = nodeRadius(n.degree) + (isCur ? 2 : 0);
    const dimmed = dim(n.path);
    ctx.globalAlpha = dimmed ? 0.2 : 1;
    ctx.beginPath();
    ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
    ctx.fillStyle = isCur ? c.current : isHover ? c.hover : n.virtual ? c.virtual : c.node;
    ctx.fill();
    if (labelsAll || isCur || isHover || (hl !== null && hl.has(n.path))) {
      ctx.fillStyle = c.label;
      ctx.fillText(n.title, n.x, n.y + r + 11);
    }
  }
  ctx.globalAlpha = 1;
}
