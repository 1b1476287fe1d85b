// The folder pickers of the desktop shell and of the phone's tree plugin.

import { pickSafFolder, takePendingPick } from "../sync/saf-io";
import { getShell } from "../sync/shell";
import type { PickedFolder } from "./vaultOps";

export async function shellFolderDialog(title: string): Promise<string | null> {
  const shell = getShell();
  if (!shell) return null;
  const got = await shell.invoke<string | string[] | null>("open", { directory: true, multiple: false, title }, "dialog");
  const path = Array.isArray(got) ? got[0] : got;
  return typeof path === "string" && path !== "" ? path : null;
}

export async function pickTree(): Promise<PickedFolder | null> {
  const got = await pickSafFolder();
  return got ? { folder: got.uri, label: got.name || undefined, at: got.at } : null;
}

export async function takePendingTree(): Promise<PickedFolder | null> {
  const got = await takePendingPick();
  return got ? { folder: got.uri, label: got.name || undefined, at: got.at } : null;
}

export function onAndroid(): boolean {
  return /android/i.test(globalThis.navigator?.userAgent ?? "");
}
