// The rendered page of a note: the sanitised HTML of renderMarkdown made
// interactive (task boxes, links, code copy, images). All handlers are
// delegated from the page element, so a rebuild needs no handler bookkeeping;
// a rebuild or unmount stops a running image loop.
import { useLayoutEffect, useRef, type MouseEvent } from "react";
import { openLink } from "./links";
import { appendPart, markdownParts, propsHtml, readingWikiHref } from "./render";

import { isOwnUrl, resolveImageSource, type ResolveImage } from "./imageCache";

/**
 * Characters rendered before the first paint of a long note (one part, some
 * screenfuls); the rest follows in slices of about SLICE_MS.
 */
const FIRST_PAINT_CHARS = 16 * 1024;
const SLICE_MS = 12;

/** Task boxes come disabled from the renderer; the page's own are live. Only the nodes from `after` on are searched. */
function enableTaskBoxes(page: HTMLElement, after: ChildNode | null) {
  for (let n = after ? after.nextSibling : page.firstChild; n; n = n.nextSibling) {
    if (n.nodeType !== Node.ELEMENT_NODE) continue;
    for (const box of Array.from((n as Element).querySelectorAll<HTMLInputElement>("input[type=checkbox][disabled]"))) {
      box.disabled = false;
    }
  }
}

export interface ReadingViewProps {
  text: string;
  notePath?: string;
  resolveImage?: ResolveImage;
  /** A task box of source line `line` (0-based) was changed. */
  onToggleTask?: (line: number, checked: boolean) => void;
  onOpenWiki?: (target: string) => void;
  onOpenPath?: (vaultPath: string) => void;
  onShowImage?: (src: string, alt: string) => void;
}

/**
 * Resolves the images of rendered HTML in place, one after the other; stops
 * when `cancelled` says so. Each image keeps its written source in data-src.
 */
export async function resolveImages(
  container: HTMLElement,
  notePath: string,
  resolver: ResolveImage | undefined,
  cancelled: () => boolean = () => false,
): Promise<boolean> {
  for (const img of Array.from(container.querySelectorAll("img"))) {
    if (cancelled()) return false;
    const src = img.getAttribute("data-src") ?? img.getAttribute("src") ?? "";
    img.setAttribute("data-src", src);
    if (isOwnUrl(src)) continue;
    const url = await resolveImageSource(src, notePath, resolver);
    if (cancelled()) return false;
    if (url) img.src = url;
    else img.alt = `${img.alt}（图片加载失败：${src}）`;
  }
  return true;
}

export function ReadingView(props: ReadingViewProps) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const { text, notePath, resolveImage } = props;

  /** Whether the page shows an older text while the current one is being built. */
  const stale = useRef(false);

  useLayoutEffect(() => {
    const page = ref.current;
    if (!page) return;
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const { props, parts } = markdownParts(text);
    const many = parts.length > 1;
    // A page already showing the note keeps it until the new text is built
    // in full: emptying it and filling it again in slices would shorten the
    // page meanwhile and lose the reader's place.
    const rebuild = page.firstChild !== null;
    const target = rebuild ? page.ownerDocument.createElement("div") : page;
    target.innerHTML = propsHtml(props);
    let next = 0;
    const add = (budget: (done: number) => boolean) => {
      let done = 0;
      while (next < parts.length && budget(done)) {
        const last = target.lastChild;
        appendPart(target, parts[next], readingWikiHref, many);
        enableTaskBoxes(target, last);
        done += parts[next++].text.length;
      }
    };
    const finish = () => {
      if (rebuild) {
        // As one fragment: a long note has tens of thousands of top-level nodes, too many to spread as arguments.
        const frag = page.ownerDocument.createDocumentFragment();
        for (let n = target.firstChild; n; n = target.firstChild) frag.appendChild(n);
        page.replaceChildren(frag);
      }
      stale.current = false;
      if (!resolveImage) return;
      void resolveImages(page, notePath ?? "", resolveImage, () => stop).then((done) => {
        if (!done || stop) return;
        for (const img of Array.from(page.querySelectorAll("img"))) {
          img.style.cursor = "zoom-in";
          img.setAttribute("data-zoom", "");
        }
      });
    };
    // The first screenfuls at once; a long note's remaining parts in short slices.
    add((done) => done < FIRST_PAINT_CHARS);
    const more = () => {
      if (stop) return;
      const t0 = performance.now();
      add(() => performance.now() - t0 < SLICE_MS);
      if (next < parts.length) timer = setTimeout(more, 0);
      else finish();
    };
    stale.current = rebuild && next < parts.length;
    if (next < parts.length) timer = setTimeout(more, 0);
    else finish();
    return () => {
      stop = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [text, notePath, resolveImage]);

  function onClick(e: MouseEvent<HTMLDivElement>) {
    const page = ref.current!;
    const target = e.target as Element;
    const p = latest.current;
    const copy = target.closest("button.code-copy");
    if (copy && page.contains(copy)) {
      const code = copy.closest(".code-block")?.querySelector("code")?.textContent ?? "";
      const show = (label: string) => {
        copy.textContent = label;
        setTimeout(() => (copy.textContent = "复制"), 1200);
      };
      Promise.resolve()
        .then(() => navigator.clipboard.writeText(code))
        .then(
          () => show("已复制"),
          () => show("复制失败"),
        );
      return;
    }
    const a = target.closest("a");
    if (a && page.contains(a)) {
      e.preventDefault();
      if (a.classList.contains("wikilink")) {
        const t = a.getAttribute("data-target") ?? "";
        if (t) p.onOpenWiki?.(t);
        return;
      }
      const href = a.getAttribute("href");
      if (href === null) return;
      openLink(href, { notePath: p.notePath, page, onOpenPath: p.onOpenPath });
      return;
    }
    if (target instanceof HTMLImageElement && target.hasAttribute("data-zoom")) {
      p.onShowImage?.(target.src, target.alt);
    }
  }

  // A native listener: the page's inputs are not React's, so React's onChange never fires for them.
  useLayoutEffect(() => {
    const page = ref.current;
    if (!page) return;
    function onChange(e: Event) {
      const box = e.target as HTMLInputElement;
      if (box.type !== "checkbox" || !box.hasAttribute("data-task-line")) return;
      // Its line number belongs to the older text: the click is undone rather than sent to a line that may have moved.
      if (stale.current) {
        box.checked = !box.checked;
        return;
      }
      const line = Number(box.getAttribute("data-task-line"));
      if (Number.isInteger(line)) latest.current.onToggleTask?.(line, box.checked);
    }
    page.addEventListener("change", onChange);
    return () => page.removeEventListener("change", onChange);
  }, []);

  return <div className="md-preview" ref={ref} onClick={onClick} />;
}
