// HTML notes: the page's storage sidecar, script detection, which vault files
// a page may pull in, and the preparation of the sandboxed frame's document.

import { resolveRelative } from "../../editor/links";

export const SIDECAR_SUFFIX = ".data.json";
/** Largest sidecar written; a page cannot grow a synced file without bound. */
export const SIDECAR_CAP = 5 * 1024 * 1024;

export function sidecarPath(pagePath: string): string {
  return pagePath + SIDECAR_SUFFIX;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The stored map of a sidecar's text; anything unreadable gives an empty map. */
export function readSidecar(text: string | null | undefined): Record<string, string> {
  if (!text) return {};
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isRecord(v)) return {};
  const map = Object.prototype.hasOwnProperty.call(v, "local") ? v.local : v;
  const out: Record<string, string> = {};
  if (!isRecord(map)) return out;
  for (const [k, x] of Object.entries(map)) if (typeof x === "string") out[k] = x;
  return out;
}

export function writeSidecar(local: Record<string, string>): string {
  return JSON.stringify({ pelnik: "html-storage", version: 1, local }, null, 2) + "\n";
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function isHtmlPath(path: string): boolean {
  return /\.html?$/i.test(path);
}

// ---------------------------------------------------------------- resources

export type ResourceKind = "script" | "style" | "image";

const KIND_EXT: Record<ResourceKind, RegExp> = {
  script: /\.(m?js)$/i,
  style: /\.css$/i,
  image: /\.(png|jpe?g|gif|webp|bmp|svg|avif|ico)$/i,
};

/**
 * Whether a page may pull in the vault file at `path` as a resource of `kind`.
 * Only files of that kind's own types qualify, never anything inside the
 * interface's folder or the trash, so a page cannot read notes or other
 * pages' data and hand them to a script.
 */
export function resourceAllowed(path: string, kind: ResourceKind): boolean {
  if (!path || path.split("/").some((s) => s === ".." || s === "")) return false;
  if (/^(\.larko|\.trash)(\/|$)/i.test(path)) return false;
  if (path.toLowerCase().endsWith(SIDECAR_SUFFIX)) return false;
  return KIND_EXT[kind].test(path);
}

const EXTERNAL = /^(https?:|data:|blob:)/i;

/** The vault path a page's relative reference names. */
export function resourcePath(pagePath: string, ref: string): string {
  return resolveRelative(pagePath, ref.trim());
}

// ---------------------------------------------------------------- scripts

/** Whether the parsed page has a script element, an event handler or a javascript: address. */
export function hasScripts(doc: Document): boolean {
  if (doc.querySelector("script")) return true;
  for (const el of Array.from(doc.getElementsByTagName("*"))) {
    for (const a of Array.from(el.attributes)) {
      const n = a.name.toLowerCase();
      if (/^on[a-z]+$/.test(n)) return true;
      if ((n === "href" || n === "src") && /^\s*javascript:/i.test(a.value)) return true;
    }
  }
  return false;
}

/** Text that can sit inside a script element without ending it. */
export function scriptJson(v: unknown): string {
  return JSON.stringify(v).replace(/</g, "\\u003c").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");
}

/** The storage shim; `dataJson` is the initial local map as script-safe JSON. */
export function storageShim(dataJson: string): string {
  return `(function(){
var initial=${dataJson};
function make(name,init){
var map=new Map();for(var k in init){if(Object.prototype.hasOwnProperty.call(init,k))map.set(k,String(init[k]));}
function post(){try{var o={};map.forEach(function(v,k){o[k]=v;});parent.postMessage({type:"pelnik-storage",name:name,data:o},"*");}catch(e){}}
var api={
getItem:function(k){k=String(k);return map.has(k)?map.get(k):null;},
setItem:function(k,v){map.set(String(k),String(v));post();},
removeItem:function(k){map.delete(String(k));post();},
clear:function(){map.clear();post();},
key:function(i){var ks=Array.from(map.keys());return i>=0&&i<ks.length?ks[i]:null;}
};
Object.defineProperty(api,"length",{get:function(){return map.size;}});
if(typeof Proxy!=="function")return api;
var names={getItem:1,setItem:1,removeItem:1,clear:1,key:1,length:1};
return new Proxy(api,{
get:function(t,p){if(typeof p==="string"&&!names[p]&&map.has(p))return map.get(p);return t[p];},
set:function(t,p,v){if(typeof p!=="string"||names[p])return false;map.set(p,String(v));post();return true;},
deleteProperty:function(t,p){if(typeof p==="string"&&map.has(p)){map.delete(p);post();}return true;},
has:function(t,p){return (typeof p==="string"&&map.has(p))||p in t;},
ownKeys:function(){return Array.from(map.keys());},
getOwnPropertyDescriptor:function(t,p){if(typeof p==="string"&&map.has(p))return {value:map.get(p),writable:true,enumerable:true,configurable:true};return undefined;}
});
}
try{var l=make("local",initial);Object.defineProperty(window,"localStorage",{value:l,configurable:true});}catch(e){}
try{var s=make("session",{});Object.defineProperty(window,"sessionStorage",{value:s,configurable:true});}catch(e){}
try{Object.defineProperty(document,"cookie",{get:function(){return "";},set:function(){},configurable:true});}catch(e){}
})();`;
}

const REFLOW_TEST_SRC = `function(doc,width){
if(!doc.body)return false;
var root=doc.documentElement;
if(root.scrollWidth-root.clientWidth>4)return true;
var widest=0;
var els=doc.querySelectorAll("p,li,h1,h2,h3,h4,h5,h6,td,blockquote,pre");
for(var i=0;i<els.length;i++){var t=(els[i].textContent||"").trim();if(t.length<16)continue;var w=els[i].getBoundingClientRect().width;if(w>widest)widest=w;}
return widest!==0&&widest<0.6*width;
}`;

/** Whether a page laid out for a wide screen would read better reflowed. */
export function needsReflow(doc: Document, width: number): boolean {
  if (!doc.body) return false;
  const root = doc.documentElement;
  if (root.scrollWidth - root.clientWidth > 4) return true;
  let widest = 0;
  for (const el of Array.from(doc.querySelectorAll("p,li,h1,h2,h3,h4,h5,h6,td,blockquote,pre"))) {
    if ((el.textContent ?? "").trim().length < 16) continue;
    widest = Math.max(widest, el.getBoundingClientRect().width);
  }
  return widest !== 0 && widest < 0.6 * width;
}

export const MEASURE_SCRIPT = `(function(){
var test=${REFLOW_TEST_SRC};
function run(){try{parent.postMessage({type:"pelnik-measure",reflow:test(document,window.innerWidth)},"*");}catch(e){}}
if(document.readyState==="complete")run();else window.addEventListener("load",run);
})();`;

export const REFLOW_STYLE = `html,body{width:auto!important;min-width:0!important;max-width:100%!important;margin:0!important;overflow-x:hidden!important}
body{padding:12px!important}
div,section,article,aside,nav,main,header,footer,form,ul,ol,dl,figure{display:block!important;position:static!important;float:none!important;width:auto!important;height:auto!important;min-width:0!important;max-width:100%!important;max-height:none!important;margin-left:0!important;margin-right:0!important;transform:none!important;overflow:visible!important}
img,video,canvas,svg,iframe{max-width:100%!important;height:auto!important}
pre,code{white-space:pre-wrap!important;word-break:break-word!important;overflow-wrap:anywhere!important}
table{display:block!important;width:max-content!important;max-width:100%!important;overflow-x:auto!important}`;

/** The frame document with the reflow style put in before the first head end. */
export function withReflow(doc: string): string {
  const tag = `<style data-pelnik="reflow">${REFLOW_STYLE}</style>`;
  const at = doc.search(/<\/head>/i);
  return at < 0 ? tag + doc : doc.slice(0, at) + tag + doc.slice(at);
}

// ---------------------------------------------------------------- preparation

export interface PrepareInput {
  path: string;
  html: string;
  scriptsAllowed: boolean;
  /** Vault path → an address the page can load, or null. */
  resolveAsset(path: string): Promise<string | null> | string | null;
  readText(path: string): Promise<string>;
  /** True when the interface's window is narrower than 700 pixels. */
  narrow: boolean;
  /** Turns an address into a data: address of the same bytes (scripts cannot load the app's own addresses). */
  toDataUrl?(url: string): Promise<string>;
}

export interface Prepared {
  /** The frame's document; scripts' storage data is at `dataToken`. */
  doc: string;
  hasScripts: boolean;
  missing: number;
  /** Addresses made for the page's images, to release later. */
  urls: string[];
  /** Initial storage when scripts run, else null. */
  storage: Record<string, string> | null;
  /** Stands where the storage data goes, so the frame can restart with newer data. */
  dataToken: string;
}

async function defaultToDataUrl(url: string): Promise<string> {
  if (url.startsWith("data:")) return url;
  const blob = await (await fetch(url)).blob();
  return await new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("read failed"));
    r.readAsDataURL(blob);
  });
}

export async function prepareFrameDoc(input: PrepareInput): Promise<Prepared> {
  const { path, scriptsAllowed } = input;
  const doc = new DOMParser().parseFromString(input.html, "text/html");
  const scripts = hasScripts(doc);
  let missing = 0;
  const urls: string[] = [];
  const toData = input.toDataUrl ?? defaultToDataUrl;

  for (const img of Array.from(doc.querySelectorAll("img"))) {
    const src = img.getAttribute("src") ?? "";
    if (src.trim() === "" || EXTERNAL.test(src.trim())) continue;
    const target = resourcePath(path, src);
    try {
      if (!resourceAllowed(target, "image")) throw new Error("not an image");
      const url = await input.resolveAsset(target);
      if (!url) throw new Error("missing");
      urls.push(url);
      img.setAttribute("src", scriptsAllowed ? await toData(url) : url);
    } catch {
      img.removeAttribute("src");
      missing++;
    }
  }

  let storage: Record<string, string> | null = null;
  const dataToken = `__pelnik_data_${Math.random().toString(36).slice(2)}${Date.now().toString(36)}__`;
  if (scriptsAllowed) {
    for (const s of Array.from(doc.querySelectorAll("script[src]"))) {
      const src = s.getAttribute("src") ?? "";
      if (src.trim() === "" || EXTERNAL.test(src.trim())) continue;
      const target = resourcePath(path, src);
      try {
        if (!resourceAllowed(target, "script")) throw new Error("not a script");
        s.textContent = await input.readText(target);
        s.removeAttribute("src");
      } catch {
        s.remove();
        missing++;
      }
    }
    try {
      storage = readSidecar(await input.readText(sidecarPath(path)));
    } catch {
      storage = {};
    }
    const shim = doc.createElement("script");
    shim.setAttribute("data-pelnik", "storage");
    shim.textContent = storageShim(dataToken);
    const head = doc.head ?? doc.documentElement;
    head.insertBefore(shim, head.firstChild);
    if (input.narrow) {
      const m = doc.createElement("script");
      m.setAttribute("data-pelnik", "measure");
      m.textContent = MEASURE_SCRIPT;
      (doc.body ?? doc.documentElement).appendChild(m);
    }
  }

  for (const link of Array.from(doc.querySelectorAll("link"))) {
    if ((link.getAttribute("rel") ?? "").trim().toLowerCase() !== "stylesheet") continue;
    const href = (link.getAttribute("href") ?? "").trim();
    if (href === "" || /^https?:/i.test(href)) {
      link.remove();
      continue;
    }
    const target = resourcePath(path, href);
    try {
      if (!resourceAllowed(target, "style")) throw new Error("not a style sheet");
      const style = doc.createElement("style");
      style.textContent = await input.readText(target);
      link.replaceWith(style);
    } catch {
      link.remove();
      missing++;
    }
  }

  for (const a of Array.from(doc.querySelectorAll("a[href]"))) {
    a.setAttribute("title", a.getAttribute("href") ?? "");
    a.setAttribute("target", "_blank");
  }

  return {
    doc: "<!doctype html>" + doc.documentElement.outerHTML,
    hasScripts: scripts,
    missing,
    urls,
    storage,
    dataToken,
  };
}

/** The frame's document with the current storage data and the reflow switch applied. */
export function frameDocument(p: Prepared, storage: Record<string, string> | null, reflow: boolean): string {
  let doc = p.doc;
  if (p.storage !== null) doc = doc.split(p.dataToken).join(scriptJson(storage ?? {}));
  return reflow ? withReflow(doc) : doc;
}

export function missingNote(missing: number): string | null {
  return missing > 0 ? `有 ${missing} 个引用的资源没找到（图片或样式表）` : null;
}

export const SAVE_FAILED_NOTE = "工具的数据没能保存（写盘失败），关掉前请把内容另存";
