// The phone layout, the phone's side services started with the root (the
// launcher bridge and the keyboard tracker), and "添加到桌面", which pins a
// note to the home screen as a card where the launcher bridge is active
// (Android inside the shell).

import { createElement } from "react";
import { registerCommand } from "../host/registry";
import { provideService } from "../host/services";
import { isTextNotePath } from "../sync/vault-io";
import { registerRootExtension } from "../workspace/root/extensions";
import { MobileShell } from "./MobileShell";
import { activeLauncher, launcherHasPendingAction, remapLauncherBindings, useMobileBridges, withLauncherServices } from "./useMobileBridges";

registerCommand({
  id: "pin-to-home",
  title: "添加到桌面",
  icon: "widget",
  menus: ["note", "file"],
  order: 90,
  when: () => activeLauncher() !== null,
  run: ({ model }, arg) => {
    const path = arg?.path ?? model.mainNote?.path;
    if (path && isTextNotePath(path)) return activeLauncher()?.pinToHome(path);
  },
});

provideService("MobileView", (p) => createElement(MobileShell, p));

registerRootExtension({
  id: "launcher",
  services: withLauncherServices,
  use: useMobileBridges,
  pathsMoved: remapLauncherBindings,
  holdsReopen: launcherHasPendingAction,
});
