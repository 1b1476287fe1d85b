// The workspace's slots for registered features: ribbon buttons, status-bar
// items, right-panel tabs, overlays, command shortcuts and menu entries.
// Each slot renders what the registry holds in its order and asks each
// contribution's condition; nothing here knows a feature by name.

import { useEffect, useRef, type ReactElement } from "react";
import { Icon } from "../workspace/Icon";
import type { MenuEntry } from "../workspace/menus";
import { typingTarget } from "../workspace/typing";
import { matchesKey, ordered, registry as appRegistry, visibleNow, type HostContext, type MenuPlace, type Registry } from "./registry";

export function RibbonButtons({ ctx, bottom = false, reg = appRegistry }: { ctx: HostContext; bottom?: boolean; reg?: Registry }) {
  return (
    <>
      {visibleNow(reg.ribbon, ctx)
        .filter((b) => !!b.bottom === bottom)
        .map((b) => (
          <button
            key={b.id}
            type="button"
            className={"rb-btn" + (b.active?.(ctx) ? " on" : "")}
            title={b.title}
            aria-label={b.title}
            onClick={() => b.run(ctx)}
          >
            <Icon name={b.icon} />
          </button>
        ))}
    </>
  );
}

export function StatusItems({ ctx, reg = appRegistry }: { ctx: HostContext; reg?: Registry }) {
  return (
    <>
      {visibleNow(reg.status, ctx).map((s) => (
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
