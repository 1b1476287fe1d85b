// The workspace's slots for registered features: ribbon buttons, status-bar
// items, right-panel tabs, overlays, command shortcuts and menu entries.
// Each slot renders what the registry holds in its order and asks each
// contribution's condition; nothing here knows a feature by name.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { Icon, type IconName } from "../ui/Icon";
import type { MenuEntry } from "../ui/menus";
import type { WorkspaceModel } from "../workspace/model";
import { typingTarget } from "../workspace/typing";
import { matchesKey, ordered, registry as appRegistry, viewerFor, visibleNow, type HostContext, type MenuPlace, type Registry, type SidebarControl, type SidebarSeed, type StageControl, type StatusItemSpec } from "./registry";

/** One ribbon button: built-in and registered buttons look and behave alike. */
export function RibbonButton({ title, label, icon, on = false, pressed, onClick }: { title: string; label?: string; icon: IconName; on?: boolean; pressed?: boolean; onClick(): void }) {
  return (
    <button type="button" className={"rb-btn" + (on ? " on" : "")} title={title} aria-label={label ?? title} aria-pressed={pressed} onClick={onClick}>
      <Icon name={icon} />
    </button>
  );
}

export function RibbonButtons({ ctx, bottom = false, reg = appRegistry }: { ctx: HostContext; bottom?: boolean; reg?: Registry }) {
  return (
    <>
      {visibleNow(reg.ribbon, ctx)
        .filter((b) => !!b.bottom === bottom)
        .map((b) => {
          const on = !!b.active?.(ctx);
          return <RibbonButton key={b.id} title={b.title} label={b.label} icon={b.icon} on={on} pressed={b.toggle ? on : undefined} onClick={() => b.run(ctx)} />;
        })}
    </>
  );
}

/** The ribbon's sidebar-tab buttons: the host's own tabs first, then the registered ones. */
export function SidebarTabButtons({ ctx, own, reg = appRegistry }: { ctx: HostContext; own: readonly { id: string; title: string; icon: IconName }[]; reg?: Registry }) {
  const side = ctx.sidebar;
  if (!side) return null;
  return (
    <>
      {[...own, ...ordered(reg.sidebarTabs)].map((t) => (
        <RibbonButton key={t.id} title={t.title} icon={t.icon} on={side.tab === t.id} onClick={() => side.show(t.id)} />
      ))}
    </>
  );
}

/**
 * The sidebar's tab state. Each tab keeps the last seed handed to it (a
 * search shown again keeps its query); choosing a tab runs its `onShow` with
 * the host's context of that moment.
 */
export function useSidebar(first: string, hostNow: () => HostContext, reg: Registry = appRegistry): SidebarControl & { seeds: Readonly<Record<string, SidebarSeed>> } {
  const [state, setState] = useState<{ tab: string; seeds: Record<string, SidebarSeed> }>({ tab: first, seeds: {} });
  const hostRef = useRef(hostNow);
  hostRef.current = hostNow;
  const show = useCallback(
    (id: string, seed?: unknown) => {
      setState((s) => ({
        tab: id,
        seeds: seed === undefined ? s.seeds : { ...s.seeds, [id]: { value: seed, n: (s.seeds[id]?.n ?? 0) + 1 } },
      }));
      reg.sidebarTabs.find((t) => t.id === id)?.onShow?.(hostRef.current());
    },
    [reg],
  );
  return useMemo(() => ({ tab: state.tab, seeds: state.seeds, show }), [state, show]);
}

/**
 * The stage view state. Opening another note, switching vaults or opening a
 * file viewer closes the view; showing a view closes the file viewer.
 */
export function useStage(model: WorkspaceModel): StageControl {
  const [view, setView] = useState<string | null>(null);
  const modelRef = useRef(model);
  modelRef.current = model;
  useEffect(() => setView(null), [model.mainNote?.path, model.vault.id]);
  useEffect(() => {
    if (model.viewerPath) setView(null);
  }, [model.viewerPath]);
  return useMemo(
    () => ({
      view,
      show: (id: string) => {
        if (modelRef.current.viewerPath) modelRef.current.ops.closeViewer();
        setView(id);
      },
      close: () => setView(null),
    }),
    [view],
  );
}

/** The pane of the registered sidebar tab shown now, or null when it is none of them. */
export function sidebarPane(ctx: HostContext, seeds: Readonly<Record<string, SidebarSeed>>, reg: Registry = appRegistry): ReactElement | null {
  const id = ctx.sidebar?.tab;
  const tab = reg.sidebarTabs.find((t) => t.id === id);
  if (!tab) return null;
  return <Slot key={tab.id} el={tab.render(ctx, seeds[tab.id] ?? null)} />;
}

/** The registered viewer of the file shown in the editors' place, or null. */
export function viewerPane(ctx: HostContext, reg: Registry = appRegistry): ReactElement | null {
  const path = ctx.model.viewerPath;
  const viewer = path ? viewerFor(reg, path) : null;
  return viewer && path ? viewer.render(ctx, path, ctx.model.ops.closeViewer) : null;
}

/** The registered stage view shown now, or null. */
export function stagePane(ctx: HostContext, reg: Registry = appRegistry): ReactElement | null {
  const stage = ctx.stage;
  const view = reg.stageViews.find((v) => v.id === stage?.view);
  if (!stage || !view) return null;
  return <Slot key={view.id} el={view.render(ctx, stage.close)} />;
}

function Slot({ el }: { el: ReactElement | null }) {
  return el;
}

/** The registered status items and the host's own `core` ones, all in one order. */
export function StatusItems({ ctx, reg = appRegistry, core = [] }: { ctx: HostContext; reg?: Registry; core?: readonly StatusItemSpec[] }) {
  return (
    <>
      {visibleNow([...reg.status, ...core], ctx).map((s) => (
        <StatusSlot key={s.id} el={s.render(ctx)} />
      ))}
    </>
  );
}

function StatusSlot({ el }: { el: ReactElement | null }) {
  return el;
}

/** The pane items registered and shown now, below the editor's status bar. */
export function PaneItems({ ctx, reg = appRegistry }: { ctx: HostContext; reg?: Registry }) {
  return (
    <>
      {visibleNow(reg.panes, ctx).map((s) => (
        <StatusSlot key={s.id} el={s.render(ctx)} />
      ))}
    </>
  );
}

/** The items registered for the sidebar's head whose condition holds. */
export function SideHeadItems({ ctx, reg = appRegistry }: { ctx: HostContext; reg?: Registry }) {
  return (
    <>
      {visibleNow(reg.sideHead, ctx).map((s) => (
        <StatusSlot key={s.id} el={s.render(ctx)} />
      ))}
    </>
  );
}

/** The overlays registered and open now, in Escape order (the first drawn last, on top). */
export function OverlayLayer({ ctx, reg = appRegistry }: { ctx: HostContext; reg?: Registry }) {
  const open = ctx.overlays.openIds;
  const shown = [...open]
    .reverse()
    .map((id) => reg.overlays.find((o) => o.id === id))
    .filter((o) => !!o);
  return (
    <>
      {shown.map((o) => (
        <OverlaySlot key={o.id} el={o.render(ctx, () => ctx.overlays.close(o.id), ctx.overlays.argOf(o.id))} />
      ))}
    </>
  );
}

function OverlaySlot({ el }: { el: ReactElement | null }) {
  return el;
}

/** Menu entries of the commands registered for a menu, for the file or folder at `path`. */
export function commandMenuEntries(ctx: HostContext, place: MenuPlace, path: string, reg: Registry = appRegistry): MenuEntry[] {
  return visibleNow(reg.commands, ctx)
    .filter((c) => c.menus?.includes(place))
    .map((c) => (c.submenu ? { id: c.id, label: c.title, icon: c.icon, submenu: c.submenu(ctx) } : { id: c.id, label: c.title, icon: c.icon, run: () => void c.run(ctx, { path }) }));
}

/**
 * One key listener for every registered command's shortcuts. Keys belong to
 * the editor and fields while typing unless the command says otherwise, and
 * to a prompt, confirm or menu while one is open.
 */
export function useCommandKeys(ctx: HostContext, reg: Registry = appRegistry) {
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const c = ctxRef.current;
      for (const cmd of ordered(reg.commands)) {
        if (!cmd.keys?.some((k) => matchesKey(e, k))) continue;
        if (!cmd.whileTyping && typingTarget(document.activeElement)) continue;
        if (document.querySelector(".dlg-mask, .ctx-mask")) continue;
        if (cmd.when && !cmd.when(c)) continue;
        e.preventDefault();
        void cmd.run(c);
        return;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [reg]);
}
