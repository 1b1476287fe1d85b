// A note just created takes the keyboard focus: the operation that makes it
// asks here, and the editor that next shows that path takes the request.

let wanted: string | null = null;

/** The next editor that shows `path` takes the focus. */
export function focusWhenShown(path: string): void {
  wanted = path;
}

/** Whether an editor now showing `path` should take the focus (the request is used up). */
export function takeFocusRequest(path: string | undefined): boolean {
  if (path === undefined || wanted !== path) return false;
  wanted = null;
  return true;
}
