// The links tab: the open note's wiki-link targets and the notes linking to it.

import { noteTitle } from "../editor/links";

export interface LinksPanelProps {
  wikiOut: readonly string[];
  wikiBack: readonly string[];
  onOpenWiki(target: string): void;
  onOpenWikiPath(path: string): void;
}

export function LinksPanel(p: LinksPanelProps) {
  if (p.wikiOut.length === 0 && p.wikiBack.length === 0) {
    return <div className="rp-empty">这篇还没有双链。在正文里写 [[笔记名]] 建立联系。</div>;
  }
  return (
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
      {p.wikiBack.length > 0 ? (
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
  );
}
