// The graph view: the vault's notes as dots and their links as lines on a
// canvas, laid out by a small force simulation that cools down and rests.

import { useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { Icon } from "../ui/Icon";
import type { Doc } from "../search/text";
import { DEFAULT_LAYOUT, buildGraph, fitCamera, highlightedSet, layoutStep, nodeRadius, zoomAt, type Camera, type Graph, type GraphNode } from "./graph";
import { drawGraph, LIGHT_COLORS, type GraphColors } from "./draw";
import "./graph.css";

export interface GraphViewProps {
  docs: readonly Doc[];
  currentPath: string | null;
  onOpenNote(path: string): void;
  /** A missing note's dot: the wiki-link flow for its target (creates it at a valid vault path). */
  onOpenMissing?(target: string): void;
  onClose(): void;
}

/** Overlays that keep Escape for themselves while they are open. */
const ABOVE = ".dlg-mask, .palette-mask, .ctx-mask, .welcome-mask";

function readColors(el: Element): GraphColors {
  const cs = getComputedStyle(el);
  const v = (name: string, dflt: string) => cs.getPropertyValue(name).trim() || dflt;
  return {
    edge: v("--separator", LIGHT_COLORS.edge),
    node: v("--muted", LIGHT_COLORS.node),
    virtual: v("--border", LIGHT_COLORS.virtual),
    current: v("--accent", LIGHT_COLORS.current),
    hover: v("--accent", LIGHT_COLORS.hover),
    label: v("--text", LIGHT_COLORS.label),
  };
}

export function hitNode(g: Graph, cam: Camera, sx: number, sy: number): GraphNode | null {
  const gx = (sx - cam.x) / cam.k;
  const gy = (sy - cam.y) / cam.k;
  let best: GraphNode | null = null;
  let bestD = Infinity;
  for (const n of g.nodes) {
    const r = nodeRadius(n.degree) + 3 / cam.k;
    const d = (n.x - gx) ** 2 + (n.y - gy) ** 2;
    if (d <= r * r && d < bestD) {
      best = n;
      bestD = d;
    }
  }
  return best;
}

export function GraphView({ docs, currentPath, onOpenNote, onOpenMissing, onClose }: GraphViewProps): ReactElement {
  const [focus, setFocus] = useState(currentPath !== null);
  const [depth, setDepth] = useState(1);
  const [includeVirtual, setIncludeVirtual] = useState(true);
  const [filter, setFilter] = useState("");
  const [hovered, setHovered] = useState<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  const graph = useMemo(
    () => buildGraph(docs, { focusPath: focus && currentPath ? currentPath : null, depth, includeVirtual }),
    [docs, focus, currentPath, depth, includeVirtual],
  );
  const live = useRef({
    camera: { x: 0, y: 0, k: 1 } as Camera,
    alpha: 1,
    held: new Set<string>(),
    dirty: true,
    hovered: null as string | null,
    highlighted: null as Set<string> | null,
    size: { w: 0, h: 0 },
    colors: LIGHT_COLORS,
  });
  const props = useRef({ onOpenNote, onOpenMissing, onClose, currentPath });
  props.current = { onOpenNote, onOpenMissing, onClose, currentPath };

  const highlighted = useMemo(() => highlightedSet(graph, hovered, filter), [graph, hovered, filter]);
  useEffect(() => {
    live.current.highlighted = highlighted;
    live.current.hovered = hovered;
    live.current.dirty = true;
  }, [highlighted, hovered]);

  const fit = () => {
    const s = live.current;
    s.camera = fitCamera(graph.nodes, s.size.w, s.size.h);
    s.dirty = true;
  };

  // Size the canvas to its box.
  useEffect(() => {
    const wrap = wrapRef.current!;
    const canvas = canvasRef.current!;
    const resize = () => {
      const r = wrap.getBoundingClientRect();
      const dpr = window.devicePixelRatio || 1;
      live.current.size = { w: r.width, h: r.height };
      canvas.width = Math.max(1, Math.round(r.width * dpr));
      canvas.height = Math.max(1, Math.round(r.height * dpr));
      live.current.colors = readColors(wrap);
      live.current.dirty = true;
    };
    resize();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(resize) : null;
    ro?.observe(wrap);
    return () => ro?.disconnect();
  }, []);

  // The simulation: a rebuild reheats it; every frame runs one step while warm.
  useEffect(() => {
    const s = live.current;
    s.alpha = 1;
    s.held.clear();
    s.dirty = true;
    const canvas = canvasRef.current!;
    const ctx = canvas.getContext("2d");
    let raf = 0;
    const frame = () => {
      if (s.alpha > 0.005) {
        const energy = layoutStep(graph.nodes, graph.edges, { ...DEFAULT_LAYOUT, alpha: s.alpha }, s.held);
        s.alpha *= 0.985;
        if (energy < 0.05 * graph.nodes.length) s.alpha = 0;
        s.dirty = true;
      }
      if (s.dirty && ctx) {
        s.dirty = false;
        drawGraph(ctx, graph, {
          width: s.size.w,
          height: s.size.h,
          camera: s.camera,
          current: props.current.currentPath,
          hovered: s.hovered,
          highlighted: s.highlighted,
          dpr: window.devicePixelRatio || 1,
          colors: s.colors,
        });
      }
      raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    const fitTimer = setTimeout(() => {
      s.camera = fitCamera(graph.nodes, s.size.w, s.size.h);
      s.dirty = true;
    }, 420);
    // Test and automation hook: where each node is drawn right now.
    (canvas as HTMLCanvasElement & { graphState?: () => unknown }).graphState = () => ({
      camera: { ...s.camera },
      alpha: s.alpha,
      nodes: graph.nodes.map((n) => ({ path: n.path, virtual: n.virtual, x: n.x * s.camera.k + s.camera.x, y: n.y * s.camera.k + s.camera.y })),
      edges: graph.edges.length,
    });
    return () => {
      cancelAnimationFrame(raf);
      clearTimeout(fitTimer);
    };
  }, [graph]);

  // Escape closes the view unless a dialog or the palette sits above it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || document.querySelector(ABOVE)) return;
      e.preventDefault();
      props.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Wheel zoom about the pointer; the page itself must not scroll.
  useEffect(() => {
    const canvas = canvasRef.current!;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const r = canvas.getBoundingClientRect();
      const s = live.current;
      s.camera = zoomAt(s.camera, e.clientX - r.left, e.clientY - r.top, e.deltaY);
      s.dirty = true;
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, []);

  const gesture = useRef<{ kind: "node"; node: GraphNode; x0: number; y0: number; moved: boolean } | { kind: "pan"; x: number; y: number } | null>(null);
  const local = (e: { clientX: number; clientY: number }) => {
    const r = canvasRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (e.button !== 0) return;
    const p = local(e);
    const s = live.current;
    const n = hitNode(graph, s.camera, p.x, p.y);
    e.currentTarget.setPointerCapture?.(e.pointerId);
    if (n) {
      s.held.add(n.path);
      s.alpha = Math.max(s.alpha, 0.35);
      gesture.current = { kind: "node", node: n, x0: p.x, y0: p.y, moved: false };
    } else gesture.current = { kind: "pan", x: p.x, y: p.y };
  };
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const p = local(e);
    const s = live.current;
    const g = gesture.current;
    if (g?.kind === "node") {
      if (Math.abs(p.x - g.x0) + Math.abs(p.y - g.y0) > 3) g.moved = true;
      g.node.x = (p.x - s.camera.x) / s.camera.k;
      g.node.y = (p.y - s.camera.y) / s.camera.k;
      g.node.vx = 0;
      g.node.vy = 0;
      s.alpha = Math.max(s.alpha, 0.35);
      s.dirty = true;
    } else if (g?.kind === "pan") {
      s.camera = { ...s.camera, x: s.camera.x + p.x - g.x, y: s.camera.y + p.y - g.y };
      g.x = p.x;
      g.y = p.y;
      s.dirty = true;
    } else {
      const n = hitNode(graph, s.camera, p.x, p.y);
      const path = n?.path ?? null;
      if (path !== s.hovered) setHovered(path);
    }
  };
  const release = (open: boolean) => {
    const g = gesture.current;
    gesture.current = null;
    if (g?.kind !== "node") return;
    live.current.held.delete(g.node.path);
    if (!open || g.moved) return;
    if (g.node.virtual) {
      const target = g.node.path.replace(/\.md$/i, "");
      if (props.current.onOpenMissing) props.current.onOpenMissing(target);
    } else props.current.onOpenNote(g.node.path);
  };

  const empty = graph.nodes.length === 0;
  return (
    <section className="graph-view" aria-label="图谱">
      <div className="graph-toolbar">
        <span className="graph-title">图谱</span>
        <span className="graph-count">
          {graph.nodes.length} 个节点 · {graph.edges.length} 条连接
        </span>
        <input className="graph-filter" type="search" placeholder="筛选笔记标题…" aria-label="筛选笔记标题" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <label className="graph-switch">
          <input type="checkbox" checked={focus} onChange={(e) => setFocus(e.target.checked)} /> 仅当前笔记
        </label>
        {focus ? (
          <label className="graph-depth">
            跳数
            <input type="range" min={1} max={4} value={depth} onChange={(e) => setDepth(Number(e.target.value))} />
            <span>{depth}</span>
          </label>
        ) : null}
        <label className="graph-switch">
          <input type="checkbox" checked={includeVirtual} onChange={(e) => setIncludeVirtual(e.target.checked)} /> 未创建的笔记
        </label>
        <span className="graph-spacer" />
        <button type="button" className="tb-btn graph-fit" title="适应窗口" aria-label="适应窗口" onClick={fit}>
          <Icon name="focus" size={16} />
        </button>
        <button type="button" className="tb-btn graph-close" title="关闭图谱（Esc）" aria-label="关闭" onClick={onClose}>
          <Icon name="close" size={16} />
        </button>
      </div>
      <div className="graph-stage" ref={wrapRef}>
        <canvas
          ref={canvasRef}
          className="graph-canvas"
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={() => release(true)}
          onPointerCancel={() => release(false)}
          onPointerLeave={() => {
            if (!gesture.current && live.current.hovered) setHovered(null);
          }}
          onDoubleClick={fit}
        />
        {empty ? (
          <div className="graph-empty">
            这个库里还没有互相链接的笔记。
            <br />用 <code>[[笔记名]]</code> 或 <code>[文字](别的笔记.md)</code> 互相引用，图谱就长出来了。
          </div>
        ) : null}
      </div>
      <div className="graph-hint">滚轮缩放 · 拖空白平移 · 拖节点重排 · 双击复位</div>
    </section>
  );
}
