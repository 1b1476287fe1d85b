// "添加到桌面": pins a note to the phone's home screen as a card. Shown only
// where the launcher bridge is active (Android inside the shell).

import { registerCommand } from "../host/registry";
import { isTextNotePath } from "../sync/vault-io";
import { activeLauncher } from "./useMobileBridges";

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
