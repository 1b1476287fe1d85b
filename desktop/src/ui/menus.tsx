// Menus described as data: one list of entries shows as a floating context
// menu on desktops and as bottom sheets on phones.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Icon } from "./Icon";

export interface MenuItem {
  id: string;
  label: string;
  icon?: string;
  hint?: string;
  shortcut?: string;
  checked?: boolean;
  danger?: boolean;
  disabled?: boolean;
  submenu?: MenuEntry[];
  run?: () => void;
  type?: undefined;
}

export interface MenuSeparator {
  type: "sep";
  id: string;
}

export type MenuEntry = MenuItem | MenuSeparator;

export interface SheetItem {
  key: string;
  icon?: string;
  label: string;
  sub?: string;
  checked?: boolean;
  danger?: boolean;
  disabled?: boolean;
  more?: boolean;
  onClick?: () => void;
}

export type SheetGroup = SheetItem[];

export interface MenuAnchor {
  x: number;
  y: number;
  flipY?: number;
  items: MenuEntry[];
}

const isSep = (e: MenuEntry): e is MenuSeparator => e.type === "sep";
const enabled = (e: MenuEntry | undefined): e is MenuItem => !!e && !isSep(e) && !e.disabled;

export const MENU_MARGIN = 8;
export const SUBMENU_OPEN_MS = 130;
export const SUBMENU_CLOSE_MS = 200;

/** Where a menu of the given size goes so that it stays inside the window. */
export function placeMenu(
  p: { x: number; y: number; flipFromX?: number; flipY?: number; sub: boolean },
  size: { width: number; height: number },
  win: { width: number; height: number },
): { x: number; y: number } {
  let { x, y } = p;
  const m = MENU_MARGIN;
  if (x + size.width > win.width - m) {
    x = p.sub ? Math.max(m, (p.flipFromX ?? x) - size.width) : Math.max(m, win.width - size.width - m);
  }
  if (p.flipY !== undefined && y + size.height > win.height - m) {
    y = Math.max(m, p.flipY - size.height);
  } else {
    y = Math.min(Math.max(y, m), Math.max(m, win.height - size.height - m));
  }
  return { x, y };
}

/** The next enabled index from `from` in direction `dir`, wrapping; -1 when none. */
export function nextEnabled(items: MenuEntry[], from: number, dir: 1 | -1): number {
  const n = items.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + dir * k) % n) + n) % n;
    if (enabled(items[i])) return i;
  }
  return -1;
}

// Which menu level is innermost: only that one handles keys.
let openDepth = -1;

export interface ContextMenuProps {
  items: MenuEntry[];
  x: number;
  y: number;
  flipFromX?: number;
  flipY?: number;
  focused?: boolean;
  depth?: number;
  onCloseAll: () => void;
  onBack?: () => void;
}

export function ContextMenu({ items, x, y, flipFromX, flipY, focused = false, depth = 0, onCloseAll, onBack }: ContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);
  const [active, setActive] = useState(() => nextEnabled(items, -1, 1));
  const [sub, setSub] = useState<{ index: number; x: number; y: number; flipFromX: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useLayoutEffect(() => {
    const el = ref.current;
    const size = el && el.offsetWidth > 0 ? { width: el.offsetWidth, height: el.offsetHeight } : { width: 200, height: 220 };
    setPos(placeMenu({ x, y, flipFromX, flipY, sub: depth > 0 }, size, { width: window.innerWidth, height: window.innerHeight }));
  }, [x, y, flipFromX, flipY, depth, items]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const openSub = (index: number) => {
    const el = ref.current?.querySelectorAll<HTMLElement>(":scope > .ctx-item")[index];
    const r = el?.getBoundingClientRect();
    const menuLeft = ref.current?.getBoundingClientRect().left ?? 0;
    setSub({ index, x: (r?.right ?? 0) - 4, y: (r?.top ?? 0) - 6, flipFromX: menuLeft });
  };

  const choose = (index: number) => {
    const it = items[index];
    if (!enabled(it)) return;
    if (it.submenu) {
      setActive(index);
      openSub(index);
      return;
    }
    onCloseAll();
    it.run?.();
  };

  // Keys: the innermost open level answers.
  const state = useRef({ active, sub, items });
  state.current = { active, sub, items };
  useEffect(() => {
    const prevDepth = openDepth;
    openDepth = Math.max(openDepth, depth);
    const onKey = (e: KeyboardEvent) => {
      if (openDepth !== depth) return;
      const { active: a, items: list } = state.current;
      let handled = true;
      switch (e.key) {
        case "Escape":
          if (depth > 0 && onBack) onBack();
          else onCloseAll();
          break;
        case "ArrowDown":
          setActive(nextEnabled(list, a, 1));
          break;
        case "ArrowUp":
          setActive(nextEnabled(list, a < 0 ? 0 : a, -1));
          break;
        case "ArrowRight": {
          const it = list[a];
          if (enabled(it) && it.submenu) openSub(a);
          break;
        }
        case "ArrowLeft":
          if (depth > 0 && onBack) onBack();
          break;
        case "Enter":
        case " ":
          if (a >= 0) choose(a);
          break;
        default:
          handled = false;
      }
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      openDepth = prevDepth;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [depth]);

  useEffect(() => {
    if (focused) ref.current?.focus();
  }, [focused]);

  const hover = (index: number) => {
    const it = items[index];
    if (!enabled(it)) return;
    setActive(index);
    clearTimeout(timer.current);
    if (it.submenu) {
      if (sub?.index !== index) timer.current = setTimeout(() => openSub(index), SUBMENU_OPEN_MS);
    } else if (sub) {
      timer.current = setTimeout(() => setSub(null), SUBMENU_CLOSE_MS);
    }
  };

  const subItem = sub ? items[sub.index] : undefined;
  return (
    <>
      <div
        ref={ref}
        className={depth > 0 ? "ctx-menu ctx-sub-menu" : "ctx-menu"}
        role="menu"
        tabIndex={-1}
        style={{ position: "fixed", left: pos?.x ?? x, top: pos?.y ?? y, visibility: pos ? "visible" : "hidden" }}
        onMouseDown={(e) => e.stopPropagation()}
        onContextMenu={(e) => e.preventDefault()}
      >
        {items.map((it, i) =>
          isSep(it) ? (
            <div key={it.id} className="ctx-sep" role="separator" />
          ) : (
            <button
              key={it.id}
              type="button"
              role="menuitem"
              aria-disabled={it.disabled || undefined}
              className={["ctx-item", it.danger && "danger", i === active && "active", it.disabled && "disabled"].filter(Boolean).join(" ")}
              onMouseEnter={() => hover(i)}
              onClick={() => choose(i)}
            >
              <span className="ctx-icon">{it.checked ? <Icon name="check" size={14} /> : it.icon ? <Icon name={it.icon} size={14} /> : null}</span>
              <span className="ctx-label">{it.label}</span>
              {it.hint ? <span className="ctx-hint">{it.hint}</span> : null}
              {it.shortcut ? <span className="ctx-shortcut">{it.shortcut}</span> : null}
              {it.submenu ? (
                <span className="ctx-arrow">
                  <Icon name="chevron-right" size={13} />
                </span>
              ) : null}
            </button>
          ),
        )}
      </div>
      {sub && subItem && !isSep(subItem) && subItem.submenu ? (
        <ContextMenu
          items={subItem.submenu}
          x={sub.x}
          y={sub.y}
          flipFromX={sub.flipFromX}
          depth={depth + 1}
          onCloseAll={onCloseAll}
          onBack={() => setSub(null)}
        />
      ) : null}
    </>
  );
}

/** The desktop menu host: a mask that closes the menu, and the menu at its anchor. */
export function MenuLayer({ anchor, onClose }: { anchor: MenuAnchor | null; onClose: () => void }) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!anchor) return;
    const shut = () => close.current();
    window.addEventListener("scroll", shut, true);
    window.addEventListener("resize", shut);
    return () => {
      window.removeEventListener("scroll", shut, true);
      window.removeEventListener("resize", shut);
    };
  }, [anchor]);
  if (!anchor) return null;
  return (
    <>
      <div className="ctx-mask" onMouseDown={() => onClose()} onContextMenu={(e) => e.preventDefault()} />
      <ContextMenu items={anchor.items} x={anchor.x} y={anchor.y} flipY={anchor.flipY} focused depth={0} onCloseAll={onClose} />
    </>
  );
}

export const SHEET_MASK_GRACE_MS = 350;

/** Whether a downward drag of `dy` pixels over `ms` milliseconds closes a sheet. */
export function sheetDragCloses(dy: number, ms: number): boolean {
  if (dy > 90) return true;
  return dy > 24 && dy / Math.max(1, ms) > 0.5;
}

export interface BottomSheetProps {
  open: boolean;
  title?: string;
  label?: string;
  className?: string;
  onClose: () => void;
  children?: ReactNode;
}

export function BottomSheet({ open, title, label, className, onClose, children }: BottomSheetProps) {
  const openedAt = useRef(0);
  // Whether the press being ended began on the mask: the finger that opened
  // the sheet by a long press lifts over the mask, and that lift is no tap on it.
  const pressedMask = useRef(false);
  const drag = useRef<{ y: number; t: number } | null>(null);
  const [offset, setOffset] = useState(0);

  useEffect(() => {
    if (open) {
      openedAt.current = Date.now();
      pressedMask.current = false;
      setOffset(0);
    }
  }, [open]);

  if (!open) return null;
  const end = (clientY: number) => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    const dy = clientY - d.y;
    if (sheetDragCloses(dy, Date.now() - d.t)) onClose();
    else setOffset(0);
  };
  return (
    <>
      <div
        className="m-sheet-mask"
        onPointerDown={() => {
          pressedMask.current = true;
        }}
        onClick={() => {
          const pressed = pressedMask.current;
          pressedMask.current = false;
          if (pressed && Date.now() - openedAt.current >= SHEET_MASK_GRACE_MS) onClose();
        }}
      />
      <div
        className={className ? `m-sheet2 ${className}` : "m-sheet2"}
        role="dialog"
        aria-modal="true"
        aria-label={label || title || "菜单"}
        style={offset > 0 ? { transform: `translateY(${offset}px)` } : undefined}
      >
        <div
          className="m-sheet2-head"
          onPointerDown={(e) => {
            drag.current = { y: e.clientY, t: Date.now() };
            (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
          }}
          onPointerMove={(e) => {
            if (drag.current) setOffset(Math.max(0, e.clientY - drag.current.y));
          }}
          onPointerUp={(e) => end(e.clientY)}
          onPointerCancel={() => {
            drag.current = null;
            setOffset(0);
          }}
        >
          <div className="m-sheet2-grip" />
          {title ? <div className="m-sheet2-title">{title}</div> : null}
        </div>
        {children}
      </div>
    </>
  );
}

export function ActionSheet({ open, title, groups, onClose }: { open: boolean; title?: string; groups: SheetGroup[]; onClose: () => void }) {
  return (
    <BottomSheet open={open} title={title} onClose={onClose}>
      <div className="m-sheet2-scroll">
        {groups
          .filter((g) => g.length > 0)
          .map((g, gi) => (
            <div className="m-sheet2-group" key={gi}>
              {g.map((it) => (
                <button
                  key={it.key}
                  type="button"
                  className={it.danger ? "m-sheet2-item danger" : "m-sheet2-item"}
                  disabled={it.disabled}
                  onClick={() => {
                    onClose();
                    it.onClick?.();
                  }}
                >
                  <span className="m-sheet2-ico">{it.icon ? <Icon name={it.icon} size={20} /> : null}</span>
                  <span className="m-sheet2-label">
                    {it.label}
                    {it.sub ? <span className="m-sheet2-sub">{it.sub}</span> : null}
                  </span>
                  {it.checked ? <Icon name="check" size={18} /> : it.more ? <Icon name="chevron-right" size={18} /> : null}
                </button>
              ))}
            </div>
          ))}
      </div>
    </BottomSheet>
  );
}

/**
 * A desktop menu as sheet groups: separators split groups, an entry with a
 * submenu opens it as a further sheet through `openSubmenu`.
 */
export function menuToSheetGroups(entries: MenuEntry[], openSubmenu: (item: MenuItem) => void): SheetGroup[] {
  const groups: SheetGroup[] = [[]];
  for (const e of entries) {
    if (isSep(e)) {
      if (groups[groups.length - 1].length > 0) groups.push([]);
      continue;
    }
    groups[groups.length - 1].push({
      key: e.id,
      icon: e.icon,
      label: e.label,
      sub: e.hint,
      checked: e.checked,
      danger: e.danger,
      disabled: e.disabled,
      more: !!e.submenu,
      onClick: e.submenu ? () => openSubmenu(e) : () => e.run?.(),
    });
  }
  return groups.filter((g) => g.length > 0);
}
