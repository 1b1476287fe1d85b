// Catches render errors anywhere below it and shows a card with the error's
// detail instead of a blank page; the notes on disk are never touched.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  children?: ReactNode;
}

interface State {
  error: Error | null;
  copied: boolean;
}

/** Error name, ": ", message, and after a blank line the stack when present. */
export function errorDetail(error: Error): string {
  const head = `${error.name}: ${error.message}`;
  return error.stack ? `${head}\n\n${error.stack}` : head;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, copied: false };
  private copiedTimer: ReturnType<typeof setTimeout> | undefined;

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Larko Note 渲染崩溃：", error, info.componentStack);
  }

  componentWillUnmount() {
    clearTimeout(this.copiedTimer);
  }

  private copy = async (detail: string) => {
    try {
      await navigator.clipboard.writeText(detail);
    } catch {
      return; // a refused clipboard changes nothing
    }
    this.setState({ copied: true });
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.setState({ copied: false }), 2000);
  };

  render() {
    const { error, copied } = this.state;
    if (!error) return this.props.children;
    const detail = errorDetail(error);
    return (
      <div className="err-wrap">
        <div className="err-card">
          <h2>界面出了点问题</h2>
          <p>
            渲染发生错误，应用暂时无法继续显示。
            <br />
            你的笔记文件保存在本地，不受影响。可复制下方错误信息反馈，或重新加载。
          </p>
          <pre className="err-detail">{detail}</pre>
          <div className="err-actions">
            <button type="button" onClick={() => void this.copy(detail)}>
              {copied ? "已复制 ✓" : "复制错误信息"}
            </button>
            <button type="button" onClick={() => window.location.reload()}>
              重新加载
            </button>
          </div>
        </div>
      </div>
    );
  }
}
