// The root controller's extension point: side services that run with the
// root (the phone's launcher bridge, say). A feature registers one from its
// register.ts; the root calls every registered one and never names it.
// Registration happens at import, before the first render, so the hooks the
// root runs are the same on every render.

import type { DialogService } from "../dialogs";
import type { RootServices } from "../services";
import type { ToastFn } from "../toasts";
import type { VaultBackend } from "./backend";
import type { ClientState } from "./clientState";
import type { Notes } from "./notes";
import type { SyncRuns } from "./syncRuns";

export interface RootExtensionInputs {
  svc: RootServices;
  client: ClientState;
  backend: VaultBackend;
  notes: Notes;
  runs: SyncRuns;
  toast: ToastFn;
  dialogs: Pick<DialogService, "prompt">;
  /** The phone layout is in use. */
  mobile: boolean;
}

type Moves = readonly { from: string; to: string }[];

export interface RootExtension {
  id: string;
  /** Wraps the root's services (to hear of every save, say); once per services object. */
  services?(svc: RootServices): RootServices;
  /** A hook the root runs on every render, after its own effects. */
  use?(inputs: RootExtensionInputs): void;
  /** Moves and renames made through the model's operations. */
  pathsMoved?(moves: Moves): void;
  /** True while the extension opens a note itself: the last open note is not reopened over it. */
  holdsReopen?(): boolean;
}

const extensions: RootExtension[] = [];

/** Registers an extension; registering an id again replaces it (hot reload, tests). */
export function registerRootExtension(x: RootExtension): void {
  const i = extensions.findIndex((e) => e.id === x.id);
  if (i >= 0) extensions[i] = x;
  else extensions.push(x);
}

export function withExtensionServices(svc: RootServices): RootServices {
  return extensions.reduce((s, x) => (x.services ? x.services(s) : s), svc);
}

export function useRootExtensions(inputs: RootExtensionInputs): void {
  for (const x of extensions) x.use?.(inputs);
}

export function extensionsMoved(moves: Moves): void {
  for (const x of extensions) x.pathsMoved?.(moves);
}

export function extensionHoldsReopen(): boolean {
  return extensions.some((x) => x.holdsReopen?.() ?? false);
}
