// The vault menu's entries after the list of vaults: new vault, import,
// bind or unbind a folder, delete this vault.

import { registry, type HostContext } from "../host/registry";
import type { MenuEntry } from "../ui/menus";
import type { WorkspaceModel } from "../workspace/model";

export function vaultMenuTail(model: WorkspaceModel, host: HostContext): MenuEntry[] {
  const ops = model.ops.vaults;
  const out: MenuEntry[] = [];
  if (model.vaults.length > 0) out.push({ type: "sep", id: "s-vaults" });
  out.push({ id: "new-vault", label: "新建笔记库（选择文件夹）…", icon: "plus", run: () => void ops.create() });
  const importCmd = registry.commands.find((c) => c.id === "import-obsidian");
  if (importCmd) out.push({ id: "import", label: "从 Obsidian 导入…", icon: "file-plus", run: () => void importCmd.run(host) });
  if (model.placeholder) return out;
  out.push({ type: "sep", id: "s-bind" });
  const lp = model.vault.localPath ?? "";
  if (lp !== "" && !lp.startsWith("opfs://")) out.push({ id: "unbind", label: "解绑文件夹（" + lp + "）", icon: "folder", run: () => void ops.unbind() });
  else out.push({ id: "bind", label: "绑定本地文件夹…", icon: "folder", run: () => void ops.bind() });
  out.push({ type: "sep", id: "s-delete" });
  out.push({ id: "delete-vault", label: "删除这个笔记库…", hint: "文件夹里的文件不会被删", icon: "trash", danger: true, run: () => void ops.remove(model.vault.id) });
  return out;
}
