// @vitest-environment jsdom
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { InlineTitle } from "../../src/views/InlineTitle";
import { key, mount, typeInto, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const box = () => m!.host.querySelector<HTMLTextAreaElement>("textarea.inline-title");

test("shows the name from the path, hidden while the first heading matches it", () => {
  const onRename = vi.fn();
  m = mount(<InlineTitle path={null} doc="" onRename={onRename} />);
  expect(box()).toBeNull();
  m.render(<InlineTitle path="d/My Note.md" doc="plain" onRename={onRename} />);
  expect(box()?.value).toBe("My Note");
  expect(box()?.getAttribute("aria-label")).toBe("笔记标题（改这里就是改文件名）");
  m.render(<InlineTitle path="d/My Note.md" doc="# my note" onRename={onRename} />);
  expect(box()).toBeNull();
});

test("Enter commits a trimmed new name; line breaks are removed; same name or blanks rename nothing", () => {
  const onRename = vi.fn();
  m = mount(
    <>
      <InlineTitle path="a.md" doc="" onRename={onRename} />
      <div className="md-editor" tabIndex={-1} />
    </>,
  );
  act(() => box()!.focus());
  typeInto(box()!, "  New\nName  ");
  expect(box()!.value).toBe("  NewName  ");
  key(box()!, "Enter");
  expect(onRename).toHaveBeenCalledWith("a.md", "NewName");
  expect(document.activeElement?.className).toBe("md-editor");
  onRename.mockClear();
  for (const typed of ["a", "   "]) {
    act(() => box()!.focus());
    typeInto(box()!, typed);
    act(() => box()!.blur());
  }
  expect(onRename).not.toHaveBeenCalled();
});

test("Escape drops the draft; leaving the field commits; another note drops the draft", () => {
  const onRename = vi.fn();
  m = mount(<InlineTitle path="a.md" doc="" onRename={onRename} />);
  act(() => box()!.focus());
  typeInto(box()!, "Draft");
  key(box()!, "Escape");
  expect(onRename).not.toHaveBeenCalled();
  expect(box()!.value).toBe("a");
  act(() => box()!.focus());
  typeInto(box()!, "Kept");
  act(() => box()!.blur());
  expect(onRename).toHaveBeenCalledWith("a.md", "Kept");
  typeInto(box()!, "Lost");
  m.render(<InlineTitle path="b.md" doc="" onRename={onRename} />);
  expect(box()!.value).toBe("b");
});
