// MarkdownEditor: the one component that shows and edits a note, with a
// CodeMirror editor for the "edit" view and the rendered page for "read".
//
// Owning the text. The component owns no file: it reports every change made
// in the editor as (path, whole text) through `onEdit`, and takes the owner's
// text through `doc`. A `doc` that equals a text the editor reported (the
// owner's echo, possibly lagging behind fast typing) changes nothing; any
// other `doc` that differs from the editor's text is an outside change (a
// pulled version, a restore, a transform) and is brought into the editor at
// once, whichever view is shown, as one minimal change that keeps the
// selection and is not reported back. So nothing typed later can overwrite it.
//
// Note identity. `noteKey` names the note independently of its path; when it
// is absent the path is the identity. The editor state (text, selection,
// undo history) is replaced only when the identity changes. A controller
// renaming the open note passes the new `currentPath` with the same
// `noteKey`: the editor keeps typing on undisturbed and reports later
// changes under the new path. Opening another note changes `noteKey`.
// Theme and live-preview changes reconfigure the editor without touching
// its state.
//
// Jumps. The window event "pelnik-jump" carries {offset, path?, editorId?}:
// an editor moves when `editorId` names it, or (without an id) when `path`
// equals its `currentPath`. A bare number, the older form, moves only the
// editor that Ctrl+E would toggle (the focused one, else the first in the
// page). Use `requestJump` to send it.
import { EditorSelection, EditorState, Transaction, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
} from "react";
import { docText } from "./core";
import {
  editorExtensions,
  crlfFacet,
  editorForm,
  isCrlfText,
  reportedLineBreak,
  livePreviewCompartment,
  livePreviewExtension,
  outsideReplace,
  themeCompartment,
  themeExtension,
} from "./extensions";
import { editorFeatures } from "./features";
import type { WikiTitle } from "./wikiCompletion";
import { readTextWhenIdle } from "./idleText";
import { ImageCache, type ResolveImage } from "./imageCache";
import { imageFileOf, insertImageFile, insertImageFromDialog, type PasteImage } from "./imageInsert";
import { openLink as openLinkIn } from "./links";
import type { ReadingViewProps } from "./ReadingView";
import { loadReading, loadedReading, preloadRenderWhenIdle } from "./renderLoader";
import { contextMenuFor } from "./commands/contextMenu";
import { ActionSheet, MenuLayer, menuToSheetGroups, type MenuAnchor } from "../ui/menus";
import { isTouchInput } from "./keyboard";
import { setTaskLine } from "./taskLine";
import { takeFocusRequest } from "./focusRequest";
import { editorReportsChanged, registerEditorReports } from "./pendingReports";
import "./editor.css";

export type EditorMode = "edit" | "read";

export const JUMP_EVENT = "pelnik-jump";

export interface JumpDetail {
  /** Character offset in the note's text. */
  offset: number;
  /** The note the offset belongs to; editors showing another note ignore the jump. */
  path?: string;
  /** One particular editor (its `editorId`). */
  editorId?: string;
}

/** Asks the editor showing `detail.path` (or `detail.editorId`) to move its cursor. */
export function requestJump(detail: JumpDetail): void {
  window.dispatchEvent(new CustomEvent(JUMP_EVENT, { detail }));
}

export interface SelectionAccess {
  /** The main selection, or null when it is empty. */
  get(): { text: string; from: number; to: number } | null;
  /**
   * Replaces the range as one undoable change. With `expected`, only while
   * the range still holds exactly that text: false, and nothing changed, when
   * the user edited it meanwhile.
   */
  replace(from: number, to: number, text: string, expected?: string): boolean;
}

export interface SelectionTools {
  hasSelection: boolean;
  copy(): void;
  cut(): void;
  more(): void;
}

export interface MarkdownEditorProps {
  doc?: string;
  currentPath?: string;
  /** Identity of the note across renames; defaults to `currentPath`. */
  noteKey?: string;
  /** Names this editor for jumps (e.g. "main", "split"). */
  editorId?: string;
  /** `changedAt` (ms since the epoch): when the reported text was last typed into (a lazy report comes later). */
  onEdit?: (path: string, text: string, changedAt?: number) => void;
  defaultView?: EditorMode;
  mode?: EditorMode;
  onModeChange?: (mode: EditorMode) => void;
  readOnlyPreview?: boolean;
  livePreviewOn?: boolean;
  theme?: string;
  /** The notes "[[" completes to, or how to make them (when first asked for). */
  wikiTitles?: WikiTitle[] | (() => WikiTitle[]);
  resolveImage?: ResolveImage;
  onPasteImage?: PasteImage;
  onInsertImage?: (notePath: string) => Promise<string | null | undefined>;
  onOpenWiki?: (target: string) => void;
  onOpenPath?: (vaultPath: string) => void;
  aiActions?: unknown[];
  onAi?: (actionId: string) => void;
  onTidy?: () => void;
  exposeSelection?: (access: SelectionAccess | null) => void;
  exposeFormat?: (format: ((key: string) => void) | null) => void;
  exposeSelectionTools?: (tools: SelectionTools | null) => void;
  /** Moves to the start of `line` (1-based) when `path` is this editor's note. */
  jumpTo?: { path: string; line: number } | null;
  mobile?: boolean;
}

/** The minimal change turning `from` into `to` (common prefix and suffix kept). */
export function minimalChange(from: string, to: string): { from: number; to: number; insert: string } {
  const max = Math.min(from.length, to.length);
  let start = 0;
  while (start < max && from.charCodeAt(start) === to.charCodeAt(start)) start++;
  let end = 0;
  while (end < max - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end++;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

/** Reported texts kept for recognising the owner's late echoes. */
/** A long note's change is reported after this pause in typing... */
const LAZY_REPORT_PAUSE_MS = 300;
/** ...and no later than this after the first change not yet reported. */
const LAZY_REPORT_MAX_MS = 2000;
/** The idle-time read of a long note's text finishes at once after this long. */
const LAZY_READ_MAX_MS = 250;
const REPORTED_KEPT = 32;
const REPORTED_CHARS = 8_000_000;

function targetOfWindowKeys(): Element | null {
  const sel = ".md-editor:not(.md-editor-readonly)";
  return document.activeElement?.closest(sel) ?? document.querySelector(sel);
}

/**
 * The reading view, drawn once its module (with the Markdown renderer) is
 * loaded: the editor's first paint never waits for the renderer, and a
 * switch to reading right after a start waits for it only that once.
 */
function LazyReadingView(props: ReadingViewProps) {
  const [mod, setMod] = useState(loadedReading);
  useEffect(() => {
    if (mod) return;
    let live = true;
    void loadReading().then(
      (m) => live && setMod(m),
      (e: unknown) => console.error("阅读视图加载失败", e),
    );
    return () => {
      live = false;
    };
  }, [mod]);
  return mod ? <mod.ReadingView {...props} /> : <div className="md-preview" aria-busy="true" />;
}

export function MarkdownEditor(props: MarkdownEditorProps) {
  const {
    doc = "",
    currentPath,
    noteKey,
    defaultView,
    readOnlyPreview = false,
    livePreviewOn = true,
    theme,
    mobile = false,
  } = props;
  const identity = noteKey ?? currentPath ?? "";
  const dark = theme === "dark";

  const latest = useRef(props);
  latest.current = props;
  const rootRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  /** Texts reported through onEdit that the owner has not echoed yet, oldest first. */
  const reported = useRef<string[]>([]);
  const identityRef = useRef<string | null>(null);
  const imageBusy = useRef(false);

  const [ownMode, setOwnMode] = useState<EditorMode>(defaultView ?? "edit");
  const controlled = !!props.onModeChange;
  const mode: EditorMode = readOnlyPreview ? "read" : controlled ? (props.mode ?? "edit") : ownMode;
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const [readText, setReadText] = useState(doc);
  // Entering the read view renders the editor's current text, decided during
  // render so that the page is built once, from the right text.
  const [lastMode, setLastMode] = useState(mode);
  if (lastMode !== mode) {
    setLastMode(mode);
    if (mode === "read" && viewRef.current) setReadText(docText(viewRef.current.state.doc, reportedLineBreak(viewRef.current.state)));
  }
  const [viewer, setViewer] = useState<{ src: string; alt: string } | null>(null);
  const [hasSelection, setHasSelection] = useState(false);
  const [menu, setMenu] = useState<MenuAnchor | null>(null);
  // The title of the sheet while it shows a submenu (phones).
  const [sheetTitle, setSheetTitle] = useState<string | undefined>(undefined);
  const lastTouchAt = useRef<number | null>(null);

  const requestMode = useCallback(
    (m: EditorMode) => {
      if (latest.current.readOnlyPreview) return;
      if (latest.current.onModeChange) latest.current.onModeChange(m);
      else setOwnMode(m);
    },
    [],
  );

  const imageCache = useRef<ImageCache | null>(null);
  imageCache.current ??= new ImageCache(
    () => latest.current.currentPath ?? "",
    () => latest.current.resolveImage,
  );

  const openLink = useCallback((target: string) => {
    // Anchors scroll only the rendered page of the read view.
    const page = modeRef.current === "read" ? rootRef.current?.querySelector(".md-preview") : null;
    openLinkIn(target, { notePath: latest.current.currentPath, page, onOpenPath: (p) => latest.current.onOpenPath?.(p) });
  }, []);

  /** A change of a long note not yet reported (see `onChangeLazy`). */
  const pending = useRef<{ read: () => string; path: string | undefined; identity: string; since: number; last: number } | null>(null);
  const lazyTimer = useRef<number | undefined>(undefined);
  /** Cancels the idle-time read of the text under way, if any. */
  const idleRead = useRef<(() => void) | null>(null);

  const report = useCallback((t: string, path: string | undefined, changedAt?: number) => {
    const queue = reported.current;
    queue.push(t);
    // Bounded in count and in size: an owner that never echoes must not
    // make the editor hoard copies of a large note.
    let size = 0;
    for (const r of queue) size += r.length;
    while (queue.length > 4 && (queue.length > REPORTED_KEPT || size > REPORTED_CHARS)) {
      size -= queue.shift()!.length;
    }
    if (modeRef.current === "read") setReadText(t);
    const cur = latest.current;
    if (cur.onEdit && path !== undefined) {
      if (changedAt === undefined) cur.onEdit(path, t);
      else cur.onEdit(path, t, changedAt);
    }
  }, []);

  /** Reports a pending change now: under the note's current path after a rename, else under the path it was made in. */
  const flushReport = useCallback(() => {
    const p = pending.current;
    if (!p) return;
    pending.current = null;
    clearTimeout(lazyTimer.current);
    idleRead.current?.();
    idleRead.current = null;
    const cur = latest.current;
    const same = (cur.noteKey ?? cur.currentPath ?? "") === p.identity;
    report(p.read(), same ? cur.currentPath : p.path, p.last);
    editorReportsChanged();
  }, [report]);

  /**
   * Reports a pending change once its text has been read in idle time. Keys
   * typed meanwhile stay pending for the next report; a flush (note switch,
   * outside change, unmount, page hidden) cancels the read and reports at once.
   */
  const reportWhenIdle = useCallback(() => {
    const view = viewRef.current;
    if (!view || !pending.current || idleRead.current) return;
    const doc = view.state.doc;
    const typedAt = pending.current.last;
    // Finished at once if idle time does not come soon enough: the save's
    // clock runs from the last key, and a page that is never idle (a loaded
    // machine, a huge note) must not hold the text back for many seconds.
    idleRead.current = readTextWhenIdle(doc, reportedLineBreak(view.state), LAZY_READ_MAX_MS, (text) => {
      idleRead.current = null;
      const p = pending.current;
      if (!p) return;
      const rest = viewRef.current !== null && viewRef.current.state.doc !== doc;
      pending.current = rest ? { ...p, since: performance.now() } : null;
      const cur = latest.current;
      const same = (cur.noteKey ?? cur.currentPath ?? "") === p.identity;
      report(text, same ? cur.currentPath : p.path, typedAt);
      if (!rest) editorReportsChanged();
      if (rest) {
        clearTimeout(lazyTimer.current);
        lazyTimer.current = window.setTimeout(reportWhenIdle, LAZY_REPORT_PAUSE_MS);
      }
    });
  }, [report]);

  const buildState = useCallback(
    (text: string): EditorState => {
      const p = latest.current;
      const extensions: Extension[] = editorExtensions({
        onChange: (t) => report(t, latest.current.currentPath),
        onChangeLazy: (read) => {
          const cur = latest.current;
          const now = performance.now();
          const since = pending.current?.since ?? now;
          const fresh = pending.current === null;
          pending.current = { read, path: cur.currentPath, identity: cur.noteKey ?? cur.currentPath ?? "", since, last: Date.now() };
          if (fresh) editorReportsChanged();
          // Copying a long note on every keystroke costs more than the keystroke
          // itself: the text is read in idle time once typing pauses, and at
          // least every LAZY_REPORT_MAX_MS while it goes on (and at once on a
          // note switch, an outside change, unmount, and when the page is hidden).
          if (idleRead.current) return;
          clearTimeout(lazyTimer.current);
          lazyTimer.current = window.setTimeout(reportWhenIdle, Math.max(0, Math.min(LAZY_REPORT_PAUSE_MS, since + LAZY_REPORT_MAX_MS - now)));
        },
        dark: p.theme === "dark",
        titles: () => {
          const t = latest.current.wikiTitles;
          return typeof t === "function" ? t() : (t ?? []);
        },
        livePreview: p.livePreviewOn ?? true,
        openLink,
        images: imageCache.current,
        pasteImage: (data) => {
          const file = imageFileOf(data);
          if (!file || !viewRef.current) return false;
          const cur = latest.current;
          void insertImageFile(viewRef.current, file, cur.currentPath, cur.onPasteImage);
          return true;
        },
        dropImage: (e, view) => {
          const file = imageFileOf(e.dataTransfer);
          if (!file) return false;
          const pos = view.posAtCoords({ x: e.clientX, y: e.clientY }) ?? undefined;
          const cur = latest.current;
          void insertImageFile(view, file, cur.currentPath, cur.onPasteImage, pos);
          return true;
        },
        features: editorFeatures,
      });
      return EditorState.create({ doc: text, extensions: [extensions, crlfFacet.of(isCrlfText(text))] });
    },
    [openLink, report, reportWhenIdle],
  );

  // Create the view once; destroy it with the component.
  useLayoutEffect(() => {
    const view = new EditorView({ state: buildState(latest.current.doc ?? ""), parent: hostRef.current! });
    viewRef.current = view;
    imageCache.current!.view = view;
    identityRef.current = latest.current.noteKey ?? latest.current.currentPath ?? "";
    const flushNow = () => flushReport();
    // In the capture phase: before the page's own handlers put the texts
    // waiting for a save somewhere safe, this keystroke must have reached them.
    window.addEventListener("pagehide", flushNow, true);
    document.addEventListener("visibilitychange", flushNow, true);
    const unregister = registerEditorReports(flushNow, () => pending.current !== null);
    // The renderer (reading view, table cells) loads once the editor is painted.
    preloadRenderWhenIdle();
    return () => {
      unregister();
      window.removeEventListener("pagehide", flushNow, true);
      document.removeEventListener("visibilitychange", flushNow, true);
      flushReport();
      imageCache.current!.view = null;
      view.destroy();
      viewRef.current = null;
      identityRef.current = null;
    };
  }, [buildState, flushReport]);

  // A different note replaces the whole state; a rename (same identity) does not.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view || identityRef.current === identity) return;
    flushReport();
    identityRef.current = identity;
    reported.current = [];
    view.setState(buildState(doc));
    setReadText(doc);
    setHasSelection(false);
    // The text is taken from `doc` here; the effect below then finds it in place.
  }, [identity, buildState]);

  // Theme and live preview: reconfigure, keeping text, selection and history.
  useLayoutEffect(() => {
    viewRef.current?.dispatch({ effects: themeCompartment.reconfigure(themeExtension(dark)) });
  }, [dark]);
  useLayoutEffect(() => {
    viewRef.current?.dispatch({
      effects: livePreviewCompartment.reconfigure(livePreviewExtension(livePreviewOn, openLink, editorFeatures)),
    });
  }, [livePreviewOn, openLink]);

  // Outside changes of `doc` reach the editor in every view.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    // The owner's echo of a reported text changes nothing (and keys typed
    // since stay pending: reading them now would cost what the idle-time
    // report saved).
    const queue = reported.current;
    let echo = queue.lastIndexOf(doc);
    if (echo >= 0) {
      queue.splice(0, echo + 1);
      return;
    }
    // What was typed is reported before anything else is compared with it.
    flushReport();
    echo = queue.lastIndexOf(doc);
    if (echo >= 0) {
      queue.splice(0, echo + 1);
      return;
    }
    // Compared and changed in the editor's form: positions count "\r\n" as one break.
    const current = docText(view.state.doc);
    const next = editorForm(doc, view.state);
    if (next === current) return;
    const change = minimalChange(current, next);
    view.dispatch({
      changes: change,
      // Not the user's own action: undo steps over it instead of reverting it.
      annotations: [outsideReplace.of(true), Transaction.addToHistory.of(false)],
    });
    reported.current = [];
    setReadText(doc);
  }, [doc]);

  // View reset when the note, the default view or the read-only flag changes.
  const firstReset = useRef(true);
  useLayoutEffect(() => {
    if (firstReset.current) {
      firstReset.current = false;
      return;
    }
    if (!readOnlyPreview) requestMode(defaultView ?? "edit");
  }, [identity, defaultView, readOnlyPreview, requestMode]);


  const moveTo = useCallback(
    (pos: number) => {
      requestMode("edit");
      requestAnimationFrame(() => {
        const view = viewRef.current;
        if (!view || pos < 0 || pos > view.state.doc.length) return;
        view.dispatch({ selection: EditorSelection.cursor(pos), scrollIntoView: true });
        view.focus();
      });
    },
    [requestMode],
  );

  // A note just created: typing goes into it without a click.
  useEffect(() => {
    if (!readOnlyPreview && takeFocusRequest(currentPath)) moveTo(0);
  }, [identity, currentPath, readOnlyPreview, moveTo]);

  // "pelnik-jump": only the editor the event names.
  useEffect(() => {
    function onJump(e: Event) {
      const view = viewRef.current;
      if (!view) return;
      const d = (e as CustomEvent).detail as unknown;
      let offset: number;
      if (typeof d === "number") {
        if (targetOfWindowKeys() !== rootRef.current) return;
        offset = d;
      } else if (d && typeof d === "object" && typeof (d as JumpDetail).offset === "number") {
        const j = d as JumpDetail;
        const p = latest.current;
        if (j.editorId !== undefined) {
          if (j.editorId !== p.editorId) return;
        } else if (j.path === undefined || j.path !== p.currentPath) return;
        offset = j.offset;
      } else return;
      if (!Number.isInteger(offset) || offset < 0 || offset > view.state.doc.length) return;
      moveTo(offset);
    }
    window.addEventListener(JUMP_EVENT, onJump);
    return () => window.removeEventListener(JUMP_EVENT, onJump);
  }, [moveTo]);

  // jumpTo {path, line}.
  const jumpTo = props.jumpTo;
  useEffect(() => {
    const view = viewRef.current;
    if (!jumpTo || !view || jumpTo.path !== latest.current.currentPath) return;
    const lines = view.state.doc.lines;
    const line = Math.min(Math.max(1, Math.floor(jumpTo.line) || 1), lines);
    moveTo(view.state.doc.line(line).from);
  }, [jumpTo, moveTo]);

  // Ctrl+E / Cmd+E toggles the focused editor, else the first one in the page.
  useEffect(() => {
    if (readOnlyPreview) return;
    function onKey(e: KeyboardEvent) {
      if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== "e") return;
      if (targetOfWindowKeys() !== rootRef.current) return;
      e.preventDefault();
      requestMode(modeRef.current === "edit" ? "read" : "edit");
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [readOnlyPreview, requestMode]);

  // Registrations.
  const { exposeSelection, exposeFormat, exposeSelectionTools } = props;
  useEffect(() => {
    if (!exposeSelection) return;
    exposeSelection({
      get() {
        const view = viewRef.current;
        if (!view) return null;
        const { from, to, empty } = view.state.selection.main;
        return empty ? null : { text: view.state.sliceDoc(from, to), from, to };
      },
      replace(from, to, text, expected) {
        const view = viewRef.current;
        if (!view || to > view.state.doc.length || from < 0 || from > to) return false;
        if (expected !== undefined && view.state.sliceDoc(from, to) !== expected) return false;
        view.dispatch({ changes: { from, to, insert: text }, scrollIntoView: true });
        return true;
      },
    });
    return () => exposeSelection(null);
  }, [exposeSelection]);

  const insertImageDialog = useCallback(() => {
    const view = viewRef.current;
    if (!view || imageBusy.current) return;
    imageBusy.current = true;
    const p = latest.current;
    void insertImageFromDialog(view, p.currentPath, p.onInsertImage).finally(() => {
      imageBusy.current = false;
    });
  }, []);

  useEffect(() => {
    if (!exposeFormat) return;
    exposeFormat((key) => {
      const view = viewRef.current;
      if (!view) return;
      if (key === "image") insertImageDialog();
      else editorFeatures.applyFormat(view, key);
    });
    return () => exposeFormat(null);
  }, [exposeFormat, insertImageDialog]);

  // Phones: selection tracking, once per animation frame.
  useEffect(() => {
    if (!mobile) return;
    let frame = 0;
    function onSelection() {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const view = viewRef.current;
        const ok =
          !!view && modeRef.current === "edit" && !view.state.readOnly && !view.state.selection.main.empty;
        setHasSelection(ok);
      });
    }
    document.addEventListener("selectionchange", onSelection);
    return () => {
      document.removeEventListener("selectionchange", onSelection);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [mobile]);

  useEffect(() => {
    if (!exposeSelectionTools) return;
    if (mode !== "edit" || readOnlyPreview) {
      exposeSelectionTools(null);
      return;
    }
    const selected = () => {
      const view = viewRef.current;
      if (!view) return null;
      const { from, to } = view.state.selection.main;
      return { view, from, to, text: view.state.sliceDoc(from, to) };
    };
    exposeSelectionTools({
      hasSelection,
      copy() {
        const s = selected();
        if (s && s.text) void navigator.clipboard?.writeText(s.text).catch(() => undefined);
      },
      cut() {
        const s = selected();
        if (!s || !s.text) return;
        void Promise.resolve(navigator.clipboard?.writeText(s.text)).then(
          () => s.view.dispatch({ changes: { from: s.from, to: s.to } }),
          () => undefined,
        );
      },
      more() {
        const view = viewRef.current;
        if (!view) return;
        const at = view.coordsAtPos(view.state.selection.main.head);
        if (at) openMenu(view.contentDOM, { x: at.left, y: at.bottom });
      },
    });
    return () => exposeSelectionTools(null);
  }, [exposeSelectionTools, mode, readOnlyPreview, hasSelection]);

  const openMenu = useCallback(
    (target: Element, at: { x: number; y: number }) => {
      const view = viewRef.current;
      if (!view) return;
      const p = latest.current;
      const items = contextMenuFor(
        {
          view,
          mode: modeRef.current,
          readOnly: !!p.readOnlyPreview,
          page: rootRef.current?.querySelector<HTMLElement>(".md-preview") ?? null,
          notePath: p.currentPath,
          aiActions: p.aiActions,
          onAi: p.onAi,
          onTidy: p.onTidy,
          onPasteImage: p.onPasteImage,
          canInsertImage: !!p.onInsertImage && !!p.currentPath,
          insertImage: insertImageDialog,
          openLink,
        },
        target,
        at,
      );
      setSheetTitle(undefined);
      setMenu({ x: at.x, y: at.y, items });
    },
    [insertImageDialog, openLink],
  );

  function onContextMenu(e: React.MouseEvent<HTMLDivElement>) {
    if (e.defaultPrevented) return;
    const target = e.target as Element;
    const pointerType = (e.nativeEvent as Partial<PointerEvent>).pointerType ?? "";
    // A long press on plain text keeps the platform's own selection menu;
    // on a link or an image the application's menu is the useful one.
    const touch = isTouchInput({ pointerType }, { lastTouchAt: lastTouchAt.current, mobileLayout: mobile, now: Date.now() });
    if (touch && !target.closest?.("[data-href], a, img")) return;
    e.preventDefault();
    openMenu(e.target as Element, { x: e.clientX, y: e.clientY });
  }

  // Read view: a ticked task goes through the editor, as an undoable edit.
  const onToggleTask = useCallback((line: number, checked: boolean) => {
    const view = viewRef.current;
    if (!view) return;
    const current = docText(view.state.doc);
    const next = setTaskLine(current, line, checked);
    if (next === null || next === current) return;
    view.dispatch({ changes: minimalChange(current, next) });
  }, []);

  // Images pasted or dropped outside the editor's own handling.
  function onBodyPaste(e: ClipboardEvent<HTMLDivElement>) {
    if (e.defaultPrevented || mode !== "edit") return;
    const file = imageFileOf(e.clipboardData);
    const view = viewRef.current;
    if (!file || !view) return;
    e.preventDefault();
    void insertImageFile(view, file, latest.current.currentPath, latest.current.onPasteImage);
  }
  function onBodyDrop(e: DragEvent<HTMLDivElement>) {
    if (e.defaultPrevented) return;
    const file = imageFileOf(e.dataTransfer);
    const view = viewRef.current;
    if (!file || !view || mode !== "edit") return;
    e.preventDefault();
    const pos = view.posAtCoords({ x: e.clientX, y: e.clientY }) ?? undefined;
    void insertImageFile(view, file, latest.current.currentPath, latest.current.onPasteImage, pos);
  }

  const cls = ["md-editor", mobile && "md-editor-mobile", readOnlyPreview && "md-editor-readonly"]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={cls} ref={rootRef} data-editor-id={props.editorId} data-mode={mode}>
      <div
        className="md-body"
        onPaste={onBodyPaste}
        onDrop={onBodyDrop}
        onContextMenu={onContextMenu}
        onTouchStart={() => (lastTouchAt.current = Date.now())}
      >
        <div className="editor-host" ref={hostRef} hidden={mode !== "edit"} />
        {mode === "read" && (
          <LazyReadingView
            text={readText}
            notePath={currentPath}
            resolveImage={props.resolveImage}
            onToggleTask={props.onEdit && currentPath !== undefined ? onToggleTask : undefined}
            onOpenWiki={props.onOpenWiki}
            onOpenPath={props.onOpenPath}
            onShowImage={(src, alt) => setViewer({ src, alt })}
          />
        )}
      </div>
      {mobile ? (
        <ActionSheet
          open={!!menu}
          title={sheetTitle}
          groups={
            menu
              ? menuToSheetGroups(menu.items, (item) => {
                  setSheetTitle(item.label);
                  setMenu({ ...menu, items: item.submenu ?? [] });
                })
              : []
          }
          onClose={() => setMenu(null)}
        />
      ) : (
        <MenuLayer anchor={menu} onClose={() => setMenu(null)} />
      )}
      {viewer && (
        <div className="m-img-viewer" onClick={() => setViewer(null)}>
          <img src={viewer.src} alt={viewer.alt} />
        </div>
      )}
    </div>
  );
}
