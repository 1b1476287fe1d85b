// The settings dialog and the sync status panel as overlays of the
// workspace (the palette's Ctrl+, opens the settings), with the sections
// other features add.

import { registerCommand, registerOverlay, registry, ordered } from "../host/registry";
import { SettingsOverlay, SyncStatusOverlay } from "./host";

registerOverlay({
  id: "settings",
  render: (ctx, close) => (
    <SettingsOverlay
      model={ctx.model}
      close={close}
      extra={ordered(registry.settings).map((s) => ({ id: s.id, title: s.title, order: s.order, render: () => s.render(ctx) }))}
    />
  ),
});

registerOverlay({
  id: "syncStatus",
  render: (ctx, close) => <SyncStatusOverlay model={ctx.model} close={close} openPath={(p) => ctx.openFile(p)} />,
});

registerCommand({
  id: "sync-status",
  title: "同步状态（哪些还没上去）",
  icon: "outline",
  when: (ctx) => !!ctx.model.account,
  run: (ctx) => ctx.overlays.open("syncStatus"),
});
