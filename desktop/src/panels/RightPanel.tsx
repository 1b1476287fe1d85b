// The right panel beside the editor: the open note's outline, its links in
// both directions, and its history, behind a rail when collapsed.

import { useEffect, useMemo, useState, type ReactElement } from "react";
import { requestJump } from "../editor/MarkdownEditor";
import { noteTitle } from "../editor/links";
import { outlineOf } from "../views/titles";
import { Icon } from "../workspace/Icon";
import { HistoryPanel, type HistoryProps } from "./HistoryPanel";
import { useSettled } from "./links";

export type RightTab = "outline" | "links" | "history";

export const RIGHT_COLLAPSED_KEY = "pelnik.rightPanel.collapsed";

/** Only "1" reads as collapsed. */
export function readCollapsed(st: Storage | null): boolean {
  try {
    return st?.getItem(RIGHT_COLLAPSED_KEY) === "1";
  } catch {
    return false;
  }
}

export interface RightPanelProps {
  /** The open note (the outline's jumps reach only the editor showing it). */
  path: string | null;
  doc: string | null;
  wikiOut: string[];
  wikiBack: string[];
  historyProps?: HistoryProps;
  collapsed: boolean;
  onToggle(): void;
  width: number;
  wantTab?: RightTab | null;
  onWantTabConsumed?: () => void;
  onOpenWiki(target: string): void;
  onOpenWikiPath(path: string): void;
}

const SETTLE_MS = 250;

export function RightPanel(p: RightPanelProps): ReactElement {
  const [tab, setTab] = useState<RightTab>("outline");
  const { wantTab, onWantTabConsumed } = p;
  useEffect(() => {
    if (!wantTab) return;
    setTab(wantTab);
    onWantTabConsumed?.();
  }, [wantTab, onWantTabConsumed]);
  useEffect(() => {
    if (tab === "history" && !p.historyProps) setTab("outline");
  }, [tab, p.historyProps]);

  // A large note's outline follows typing once it pauses.
  const doc = useSettled(p.doc, SETTLE_MS, p.path);
  const outline = useMemo(() => (tab === "outline" && doc ? outlineOf(doc) : []), [doc, tab]);

  if (p.collapsed) {
    return (
      <aside className="right-panel rp-rail collapsed">
        <button type="button" className="tb-btn rp-expand" title="展开大纲与反链" aria-label="展开大纲与反链" onClick={p.onToggle}>
          <Icon name="chevron-left" size={16} />
        </button>
      </aside>
    );
  }

  const back = p.wikiBack.length;
  return (
    <aside className="right-panel" style={{ width: p.width, minWidth: p.width, maxWidth: p.width }}>
      <div className="rp-head">
        <div className="rp-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "outline"} className={"rp-tab" + (tab === "outline" ? " on" : "")} onClick={() => setTab("outline")}>
            大纲
          </button>
          <button type="button" role="tab" aria-selected={tab === "links"} className={"rp-tab" + (tab === "links" ? " on" : "")} onClick={() => setTab("links")}>
            {"反向链接" + (back > 0 ? "（" + back + "）" : "")}
          </button>
          {p.historyProps ? (
            <button
              type="button"
              role="tab"
              aria-selected={tab === "history"}
              className={"rp-tab" + (tab === "history" ? " on" : "")}
              title="这篇笔记的历史版本：本机快照 + 云端每一版，可对照、可恢复"
              onClick={() => setTab("history")}
            >
              历史
            </button>
          ) : null}
        </div>
        <button type="button" className="tb-btn rp-collapse" title="收起" aria-label="收起" onClick={p.onToggle}>
          <Icon name="chevron-right" size={16} />
        </button>
      </div>
      <div className="rp-body">
        {tab === "outline" ? (
          outline.length === 0 ? (
            <div className="rp-empty">这篇还没有标题</div>
          ) : (
            <div className="rp-outline">
              {outline.map((h, i) => (
                <button
                  key={i}
                  type="button"
                  className={"rp-h rp-h" + h.level}
                  title={h.text}
                  onClick={() => requestJump({ offset: h.offset, path: p.path ?? undefined, editorId: "main" })}
                >
                  {h.text}
                </button>
              ))}
            </div>
          )
        ) : tab === "links" ? (
          p.wikiOut.length === 0 && back === 0 ? (
            <div className="rp-empty">这篇还没有双链。在正文里写 [[笔记名]] 建立联系。</div>
          ) : (
            <div className="rp-links">
              {p.wikiOut.length > 0 ? (
                <div className="rp-link-row">
                  <div className="rp-link-label">出链</div>
                  {p.wikiOut.map((t) => (
                    <button key={t} type="button" className="rp-link" onClick={() => p.onOpenWiki(t)}>
                      {t}
                    </button>
                  ))}
                </div>
              ) : null}
              {back > 0 ? (
                <div className="rp-link-row">
                  <div className="rp-link-label">入链</div>
                  {p.wikiBack.map((path) => (
                    <button key={path} type="button" className="rp-link" title={path} onClick={() => p.onOpenWikiPath(path)}>
                      {noteTitle(path)}
                    </button>
                  ))}
                </div>
              ) : null}
            </div>
          )
        ) : p.historyProps ? (
          <HistoryPanel {...p.historyProps} />
        ) : null}
      </div>
    </aside>
  );
}
