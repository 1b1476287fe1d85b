// The active vault's storage back-end, its file list and its content index.
// In: the services and the client state. Out: the back-end (also through a
// ref), the file list and the content index with a version number each that
// changes whenever they changed.

import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "react";
import { ContentIndex } from "../../sync/content-index";
import { FileList } from "../../sync/file-list";
import type { VaultState } from "../../sync/state";
import { sharedWithTabs } from "../../sync/tab-io";
import type { RootServices } from "../services";
import type { ClientState } from "./clientState";

export function useVaultBackend(svc: RootServices, { vault, vaultRef }: ClientState) {
  const st = svc.storage;
  const io = useMemo(
    () => {
      // The back-end is bound to the vault it was made for: a sync run or a
      // save that outlives a switch keeps reading and writing that vault,
      // never the one active by the time it gets there.
      const cur = vaultRef.current;
      const bound: VaultState | null = cur ? { ...cur } : null;
      // Tabs of one profile share private storage: what this one changes there is posted to the others.
      return sharedWithTabs(svc.vaultIO(() => bound), bound?.localPath, svc.insideShell());
    },
    // a new back-end only when the vault or its place changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [svc, vault?.id, vault?.localPath],
  );
  const ioRef = useRef(io);
  ioRef.current = io;
  const fileListRef = useRef<FileList | null>(null);
  if (!fileListRef.current) fileListRef.current = new FileList(io, null, st);
  const fileList = fileListRef.current;
  const [filesVersion, bumpFiles] = useReducer((n: number) => n + 1, 0);
  useEffect(() => fileList.subscribe(bumpFiles), [fileList]);

  // ---- the content index: the text of every note, for search, graph, backlinks and views
  const contentIndexRef = useRef<ContentIndex | null>(null);
  if (!contentIndexRef.current) contentIndexRef.current = new ContentIndex();
  const contentIndex = contentIndexRef.current;
  const [indexVersion, bumpIndex] = useReducer((n: number) => n + 1, 0);
  useEffect(() => contentIndex.subscribe(bumpIndex), [contentIndex]);
  // A switch empties the index before the new vault is painted: search, the
  // quick switcher and backlinks never show the vault left beside the new
  // one's name.
  useLayoutEffect(() => contentIndex.leaveUnless(io), [contentIndex, io]);
  useEffect(() => () => void contentIndex.close(), [contentIndex]);
  return { io, ioRef, fileList, filesVersion, contentIndex, indexVersion };
}

export type VaultBackend = ReturnType<typeof useVaultBackend>;
