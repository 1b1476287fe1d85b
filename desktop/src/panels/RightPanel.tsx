// The right panel beside the editor: a head with the tabs the features
// registered (outline, links, history…), the selected tab's body, and a rail
// with one button when collapsed.

import { useEffect, useState, type ReactElement } from "react";
import { Icon } from "../ui/Icon";

export const RIGHT_COLLAPSED_KEY = "pelnik.rightPanel.collapsed";

/** Only "1" reads as collapsed. */
export function readCollapsed(st: Storage | null): boolean {
  try {
    return st?.getItem(RIGHT_COLLAPSED_KEY) === "1";
  } catch {
    return false;
  }
}

export interface PanelTab {
  id: string;
  label: string;
  hint?: string;
  body(): ReactElement | null;
}

export interface RightPanelProps {
  tabs: readonly PanelTab[];
  collapsed: boolean;
  onToggle(): void;
  width: number;
  /** A tab to show now (the palette's history command); consumed once shown. */
  wantTab?: string | null;
  onWantTabConsumed?: () => void;
}

export function RightPanel(p: RightPanelProps): ReactElement {
  // Kept while the workspace lives; the first tab (the outline) to begin with.
  const [tabId, setTabId] = useState<string | null>(null);
  const { wantTab, onWantTabConsumed } = p;
  useEffect(() => {
    if (!wantTab) return;
    setTabId(wantTab);
    onWantTabConsumed?.();
  }, [wantTab, onWantTabConsumed]);

  if (p.collapsed) {
    return (
      <aside className="right-panel rp-rail collapsed">
        <button type="button" className="tb-btn rp-expand" title="展开大纲与反链" aria-label="展开大纲与反链" onClick={p.onToggle}>
          <Icon name="chevron-left" size={16} />
        </button>
      </aside>
    );
  }
  const tab = p.tabs.find((t) => t.id === tabId) ?? p.tabs[0];
  return (
    <aside className="right-panel" style={{ width: p.width, minWidth: p.width, maxWidth: p.width }}>
      <div className="rp-head">
        <div className="rp-tabs" role="tablist">
          {p.tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={t === tab}
              className={"rp-tab" + (t === tab ? " on" : "")}
              title={t.hint}
              onClick={() => setTabId(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <button type="button" className="tb-btn rp-collapse" title="收起" aria-label="收起" onClick={p.onToggle}>
          <Icon name="chevron-right" size={16} />
        </button>
      </div>
      <div className="rp-body">{tab ? tab.body() : null}</div>
    </aside>
  );
}
