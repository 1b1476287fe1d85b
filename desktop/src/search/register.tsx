// The search feature: the sidebar's search and tag tabs. Picking a tag runs
// the search for it; a search result opens its note, at the matching line
// when it names one.

import { registerCommand, registerSidebarTab } from "../host/registry";
import { SearchPanel, TagPicker } from "./SearchPanel";

export const SEARCH_TAB = "search";
export const TAGS_TAB = "tags";

registerSidebarTab({
  id: SEARCH_TAB,
  title: "搜索",
  icon: "search",
  order: 10,
  render: (host, seed) => (
    <SearchPanel
      docs={host.docs}
      loading={!(host.model.contentIndex?.ready ?? true)}
      currentPath={host.model.mainNote?.path ?? null}
      onOpen={(p) => void host.model.ops.openNote(p)}
      onOpenAt={(p, l) => host.openAt(p, l)}
      seed={seed && typeof seed.value === "string" ? { text: seed.value, n: seed.n } : null}
    />
  ),
});

registerSidebarTab({
  id: TAGS_TAB,
  title: "标签",
  icon: "tag",
  order: 20,
  render: (host) => <TagPicker docs={host.docs} onPick={(t) => host.sidebar?.show(SEARCH_TAB, "#" + t)} />,
});

registerCommand({
  id: "tags",
  title: "打开标签面板",
  icon: "tag",
  when: (host) => !!host.sidebar,
  run: (host) => host.sidebar?.show(TAGS_TAB),
});
