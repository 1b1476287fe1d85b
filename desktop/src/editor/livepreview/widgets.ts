// The live preview's widgets. Each compares equal by its fields, so an
// unchanged widget keeps its DOM across rebuilds.
import { WidgetType } from "@codemirror/view";

const STEP = 1.6;

export class ImageWidget extends WidgetType {
  constructor(
    readonly url: string | null,
    readonly alt: string,
    readonly source: string,
    readonly alone: boolean,
  ) {
    super();
  }
  eq(o: ImageWidget): boolean {
    return o.url === this.url && o.alt === this.alt && o.alone === this.alone;
  }
  toDOM(): HTMLElement {
    if (this.url === null) {
      const span = document.createElement("span");
      span.className = "cm-live-img-missing";
      span.textContent = "图片未找到：" + this.source;
      return span;
    }
    const img = document.createElement("img");
    img.className = this.alone ? "cm-live-img alone" : "cm-live-img";
    img.loading = "lazy";
    img.alt = this.alt;
    img.setAttribute("data-src", this.source);
    img.addEventListener("load", () => img.dispatchEvent(new Event("cm-resize", { bubbles: true })));
    img.src = this.url;
    return img;
  }
  ignoreEvent(): boolean {
    return false;
  }
}

export class BulletWidget extends WidgetType {
  constructor(readonly level: number) {
    super();
  }
  eq(o: BulletWidget): boolean {
    return o.level === this.level;
  }
  toDOM(): HTMLElement {
    const span = document.createElement("span");
    span.className = "cm-live-bullet";
    span.textContent = "•";
    span.style.width = `${(this.level + 1) * STEP}em`;
    span.style.paddingLeft = `${this.level * STEP}em`;
    return span;
  }
}

export class ListIndentWidget extends WidgetType {
  constructor(readonly level: number) {
    super();
  }
  eq(o: ListIndentWidget): boolean {
    return o.level === this.level;
  }
  toDOM(): HTMLElement {
    const span = document.createElement("span");
    span.className = "cm-live-list-indent";
    span.style.width = `${this.level * STEP}em`;
    return span;
  }
}

export class TaskBoxWidget extends WidgetType {
  constructor(
    readonly checked: boolean,
    readonly level: number,
  ) {
    super();
  }
  eq(o: TaskBoxWidget): boolean {
    return o.checked === this.checked && o.level === this.level;
  }
  toDOM(): HTMLElement {
    const wrap = document.createElement("span");
    wrap.className = "cm-live-taskbox";
    wrap.style.width = `${(this.level + 1) * STEP}em`;
    wrap.style.paddingLeft = `${this.level * STEP}em`;
    const box = document.createElement("span");
    box.className = this.checked ? "cm-task-checkbox cm-task-checked" : "cm-task-checkbox";
    box.textContent = this.checked ? "✓" : "";
    box.setAttribute("aria-label", this.checked ? "已完成任务" : "未完成任务");
    box.setAttribute("role", "checkbox");
    box.setAttribute("aria-checked", String(this.checked));
    wrap.append(box);
    return wrap;
  }
  ignoreEvent(): boolean {
    return false;
  }
}
