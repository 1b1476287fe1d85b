// The settings dialog and the sync status panel as overlays of the
// workspace (the palette's Ctrl+, opens the settings), with the sections
// other features add.

import { registerCommand, registerOverlay, registry, ordered } from "../host/registry";
import { provideService } from "../host/services";
import { SettingsOverlay, SyncStatusOverlay } from "./host";
import { LoginFlow } from "./LoginFlow";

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

// The login screen the root shows, the same on every layout (the phone prefers pairing).
provideService("LoginView", (p) => <LoginFlow onLogin={p.onLogin} onPairLogin={p.onPairingLogin} onCancel={p.onCancel} preferPairing={p.mobile} />);
