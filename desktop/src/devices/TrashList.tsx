// The trash view: the vault's own trash folder, and the server's files
// deleted on other devices that this one no longer has.

import type { ReactElement } from "react";
import type { DeletedFile } from "../sync/api";
import { restorePath } from "../sync/trash";
import { relativeTime, sizeLabel } from "../panels/labels";
import { Icon } from "../ui/Icon";

/** The name (last segment without ".md"/".markdown", any case) and folder of a path. */
export function nameAndFolder(path: string): { name: string; folder: string } {
  const i = path.lastIndexOf("/");
  return { name: path.slice(i + 1).replace(/\.(md|markdown)$/i, ""), folder: i < 0 ? "" : path.slice(0, i) };
}

export interface TrashListProps {
  list: readonly string[];
  onRestore(entry: string): void;
  onPurge(entry: string): void;
  onPurgeAll?: () => void;
  cloud?: readonly DeletedFile[];
  onCloudRestore(item: DeletedFile): void;
}

export function TrashList(p: TrashListProps): ReactElement {
  const cloud = p.cloud ?? [];
  const now = Date.now();
  return (
    <div className="trash-view">
      <div className="trash-head">
        <span>{p.list.length > 0 ? p.list.length + " 项" : "空"}</span>
        {p.onPurgeAll && p.list.length > 0 ? (
          <button type="button" className="btn danger" onClick={p.onPurgeAll}>
            清空
          </button>
        ) : null}
      </div>
      {p.list.length === 0 ? (
        <div className="side-empty">
          {"回收站是空的。删掉的笔记会先到这里，可以原路恢复" + (cloud.length === 0 ? "；别的设备删掉的，同步过来时也会先进这里。" : "。")}
        </div>
      ) : (
        <ul className="trash-list">
          {p.list.map((e) => {
            const former = restorePath(e);
            const { name, folder } = nameAndFolder(former);
            return (
              <li key={e} className="trash-item" title={former}>
                <Icon name="file" size={14} />
                <span className="trash-main">
                  <span className="trash-name">{name}</span>
                  {folder ? <span className="trash-folder">{folder}</span> : null}
                </span>
                <button type="button" className="btn" title="恢复到原位置" aria-label="恢复到原位置" onClick={() => p.onRestore(e)}>
                  <Icon name="undo" size={14} />
                </button>
                <button type="button" className="btn danger" title="彻底删除" aria-label="彻底删除" onClick={() => p.onPurge(e)}>
                  <Icon name="trash" size={14} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {cloud.length > 0 ? (
        <>
          <div className="trash-head trash-cloud-head">{"云端已删除 · " + cloud.length + " 项"}</div>
          <div className="trash-note">在别的设备上删掉、这台机器上没有的文件。找回后会写回原位置并同步到所有设备。</div>
          <ul className="trash-list trash-cloud">
            {cloud.map((f) => {
              const { name, folder } = nameAndFolder(f.path);
              const size = sizeLabel(f.size);
              return (
                <li key={f.path + "@" + f.version} className="trash-item" title={f.path + (size ? " · " + size : "")}>
                  <Icon name="cloud" size={14} />
                  <span className="trash-main">
                    <span className="trash-name">{name}</span>
                    <span className="trash-folder">{(folder ? folder + " · " : "") + relativeTime(Date.parse(f.deleted_at), now) + " 删除"}</span>
                  </span>
                  <button type="button" className="btn" title="从云端找回到原位置" aria-label="从云端找回到原位置" onClick={() => p.onCloudRestore(f)}>
                    <Icon name="undo" size={14} />
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
    </div>
  );
}
