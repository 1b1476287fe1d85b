// The status bar's sync item: what the last run left (local mode, expired
// session, failure, offline, synced), what a feature knows better (its
// server is off, an import is changing the vault) and, while a long run
// goes on, how far its transfers are. It subscribes to the progress feed
// itself, so the figure redraws this one button and never the workspace
// around it.

import { useEffect, useReducer, useSyncExternalStore } from "react";
import { progressText, type ProgressSource } from "../sync/progress-feed";
import type { SyncProgress } from "../sync/engine";
import { registry, type HostContext, type StatusItemSpec, type SyncOverride } from "../host/registry";
import { Icon } from "../ui/Icon";
import type { WorkspaceModel } from "./model";

/** The sync item's label, title, icon and classes. */
export function syncItem(model: Pick<WorkspaceModel, "account" | "sessionExpired" | "syncing" | "lastReport" | "savePending">, override: SyncOverride | null = null) {
  const r = model.lastReport;
  const signed = !!model.account;
  const errors = signed && !!r && r.errors.length > 0;
  let label: string;
  let title: string;
  let action: "login" | "status" | "sync" | "overlay";
  let busy = model.syncing;
  if (!signed) {
    label = "本地模式";
    title = "本地模式：笔记只存在这台设备上，点此登录后多端同步";
    action = "login";
  } else if (model.sessionExpired) {
    label = "登录已过期";
    title = "登录已过期（服务端不再认这台设备的令牌）；点此重新登录，笔记不会丢";
    action = "login";
  } else if (model.syncing) {
    label = "同步中";
    title = "同步中…";
    action = errors ? "status" : "sync";
  } else if (override) {
    // A feature knows better than the report (its server is off, say).
    label = override.label;
    title = override.title;
    action = override.overlay ? "overlay" : errors ? "status" : "sync";
    busy = !!override.busy;
  } else if (errors) {
    label = "同步失败";
    title = "上次同步失败：" + r!.errors[0] + "（点击查看还有什么没上去）";
    action = "status";
  } else if (r?.offline) {
    label = "离线";
    title = "连不上服务器；网络恢复后会自动同步，点击立即重试";
    action = "sync";
  } else if (!r) {
    label = "待同步";
    title = "这台设备还没同步过；点击立即同步一次";
    action = "sync";
  } else if (model.savePending) {
    // What was typed last is not on the disk yet, let alone on the server.
    label = "待同步";
    title = "刚改的内容正在保存，保存后自动同步；点击立即同步一次";
    action = "sync";
  } else {
    label = "已同步";
    title = "已自动同步；点击立即同步一次";
    action = "sync";
  }
  const alert = model.sessionExpired || errors || (!!override && !override.busy);
  const icon = !signed ? "file" : alert ? "alert" : "sync";
  const cls = ["st-item", "st-sync", busy ? "busy" : "", alert && !model.sessionExpired ? "st-fail" : ""].filter(Boolean).join(" ");
  return { label, title, icon, cls, action };
}

const noProgress: ProgressSource = { current: () => null, subscribe: () => () => undefined };

export function useSyncProgress(source: ProgressSource | undefined): SyncProgress | null {
  const s = source ?? noProgress;
  return useSyncExternalStore(s.subscribe, s.current, s.current);
}

/** The running sync's figure while it is worth showing: signed in, session fresh, a sync on. */
export function useShownSyncProgress(model: Pick<WorkspaceModel, "account" | "sessionExpired" | "syncing" | "syncProgress">): SyncProgress | null {
  const progress = useSyncProgress(model.syncProgress);
  return model.syncing && !model.sessionExpired && model.account ? progress : null;
}

/** Every feature's account of the sync state, in registration order, redrawn when one changes. */
export function useSyncOverrides(ctx: HostContext | undefined): SyncOverride[] {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const offs = registry.syncStates.map((s) => s.subscribe(bump));
    return () => offs.forEach((off) => off());
  }, []);
  if (!ctx) return [];
  return registry.syncStates.map((s) => s.get(ctx)).filter((o) => o !== null);
}

/** The account the sync item shows: a fault a feature knows of before work under way. */
export function useSyncOverride(ctx: HostContext | undefined): SyncOverride | null {
  const all = useSyncOverrides(ctx);
  return all.find((o) => !o.busy) ?? all[0] ?? null;
}

export function SyncStatusItem({
  model,
  ctx,
}: {
  model: Pick<WorkspaceModel, "account" | "sessionExpired" | "syncing" | "lastReport" | "savePending" | "syncProgress" | "ops" | "overlays">;
  ctx?: HostContext;
}) {
  const override = useSyncOverride(ctx);
  const sync = syncItem(model, override);
  const shown = useShownSyncProgress(model);
  return (
    <button
      type="button"
      className={sync.cls}
      title={sync.title}
      onClick={() => {
        if (sync.action === "login") model.ops.requestLogin();
        else if (sync.action === "status") model.overlays.open("syncStatus");
        else if (sync.action === "overlay" && override?.overlay) model.overlays.open(override.overlay);
        else void model.ops.sync();
      }}
    >
      <Icon name={sync.icon} size={14} /> {sync.label}
      {shown ? <span className="st-progress">{progressText(shown)}</span> : null}
    </button>
  );
}

/**
 * The status bar's own sync items, placed among the features' items by order:
 * the deletion guard after the note's items, the sync state after the
 * conflicts and before the counts.
 */
export const SYNC_STATUS_ITEMS: readonly StatusItemSpec[] = [
  {
    id: "sync-guard",
    order: 40,
    when: ({ model }) => !!model.account && !!model.lastReport?.massDelete,
    render: ({ model }) => (
      <button
        type="button"
        className="st-item st-guard"
        title="本地少了一批已知文件，删除没有推送；点开看清单并决定怎么办"
        onClick={() => model.overlays.open("syncStatus")}
      >
        {`本地少了 ${model.lastReport!.massDelete!.missing} 篇，已暂停删除`}
      </button>
    ),
  },
  { id: "sync", order: 60, render: (ctx) => <SyncStatusItem model={ctx.model} ctx={ctx} /> },
];
