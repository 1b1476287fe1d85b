// The MCP token screen: long-lived tokens for outside AI agents, issued,
// listed and revoked here; a fresh token is shown once and kept only in memory.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ApiClient } from "../sync/api";
import type { ToastFn } from "../workspace/toasts";
import { errText } from "../workspace/errors";

/** Longest token name sent; the name is only a label for the user. */
export const MAX_TOKEN_NAME = 100;

export interface TokenItem {
  id: number;
  name: string;
  prefix?: string;
  created_at?: string;
  last_used_at?: string;
}

export function tokenName(raw: string): string {
  const t = raw.trim().slice(0, MAX_TOKEN_NAME).trim();
  return t === "" ? "未命名" : t;
}

export function mcpEndpoint(serverUrl: string): string {
  return serverUrl.replace(/\/+$/, "") + "/mcp";
}

export function lastUsedText(v: string | undefined): string {
  if (!v) return "还没用过";
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? v : d.toLocaleString();
}

async function copyText(text: string, toast: ToastFn, failText: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast("已复制", "ok");
  } catch {
    toast(failText, "error");
  }
}

export function McpTokens({ client, serverUrl, toast }: { client: ApiClient | null; serverUrl: string | null; toast: ToastFn }) {
  const [tokens, setTokens] = useState<TokenItem[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [fresh, setFresh] = useState<{ token: string; name: string } | null>(null);
  const [name, setName] = useState("larko-agent");
  const [issuing, setIssuing] = useState(false);
  const busy = useRef(false);

  const list = useCallback(async () => {
    if (!client) return;
    try {
      const r = await client.listMcpTokens();
      setTokens(Array.isArray(r.tokens) ? (r.tokens as TokenItem[]) : []);
      setLoadError(null);
    } catch (e) {
      setLoadError("读取令牌失败：" + errText(e));
      toast("读取令牌失败：" + errText(e), "error");
    }
  }, [client, toast]);

  useEffect(() => {
    void list();
  }, [list]);

  if (!client) return <div className="set-note">登录同步后，这里可以签发给 LarkoAgent 用的长期令牌，让它读你的笔记、把产出写回来。</div>;

  const issue = async () => {
    if (busy.current) return;
    busy.current = true;
    setIssuing(true);
    const n = tokenName(name);
    try {
      const r = await client.createMcpToken(n);
      setFresh({ token: r.token, name: typeof r.name === "string" ? r.name : n });
      await list();
    } catch (e) {
      toast("签发失败：" + errText(e), "error");
    } finally {
      busy.current = false;
      setIssuing(false);
    }
  };
  const revoke = async (t: TokenItem) => {
    try {
      await client.deleteMcpToken(t.id);
      toast(`已撤销「${t.name}」`, "ok");
      await list();
    } catch (e) {
      toast("撤销失败：" + errText(e), "error");
    }
  };
  const endpoint = serverUrl ? mcpEndpoint(serverUrl) : null;
  return (
    <div className="mcp-screen">
      <div className="set-note">
        给 LarkoAgent 签一张长期令牌，它就能读你的笔记、把周报和巡检结果写进<code>Agent/</code> 目录，手机上打开就能看。配置方法见仓库里的
        <code>docs/Agent接入-MCP.md</code>。
      </div>
      {endpoint ? (
        <div className="set-row">
          <div className="set-label">
            <div className="set-name">MCP 端点</div>
            <div className="set-hint mcp-endpoint">{endpoint}</div>
          </div>
          <div className="set-control">
            <button type="button" className="btn" onClick={() => void copyText(endpoint, toast, "复制失败，请手动选中上面那串")}>
              复制
            </button>
          </div>
        </div>
      ) : null}
      {fresh ? (
        <div className="mcp-fresh" role="status">
          <div>
            「{fresh.name}」已签发 —— <b>这串只显示这一次</b>
          </div>
          <code className="mcp-token">{fresh.token}</code>
          <div className="mcp-fresh-actions">
            <button type="button" className="btn primary" onClick={() => void copyText(fresh.token, toast, "复制失败，请手动选中上面那串")}>
              复制令牌
            </button>
            <button type="button" className="btn" onClick={() => setFresh(null)}>
              我已保存
            </button>
          </div>
          <div className="set-hint">关掉之后服务端也拿不出来（只存了哈希）。丢了就撤销这张、重新签一张。</div>
        </div>
      ) : null}
      <div className="set-row">
        <div className="set-label">
          <div className="set-name">新令牌名称</div>
          <div className="set-hint">给自己看的，比如「服务器上的 agent」</div>
        </div>
        <div className="set-control">
          <input
            className="set-input"
            aria-label="新令牌名称"
            value={name}
            placeholder="larko-agent"
            maxLength={MAX_TOKEN_NAME}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void issue();
            }}
          />
          <button type="button" className="btn primary" disabled={issuing} onClick={() => void issue()}>
            {issuing ? "签发中…" : "签发"}
          </button>
        </div>
      </div>
      {loadError ? <div className="set-error">{loadError}</div> : null}
      {tokens.length === 0 ? (
        <div className="set-note">还没有签发过令牌。</div>
      ) : (
        <ul className="mcp-list">
          {tokens.map((t) => (
            <li key={t.id} className="mcp-item">
              <div className="mcp-item-text">
                <div className="mcp-name">{t.name}</div>
                <div className="set-hint">
                  {(t.prefix ?? "") + "… · 最近使用 "}
                  {lastUsedText(t.last_used_at)}
                </div>
              </div>
              <button type="button" className="btn danger" onClick={() => void revoke(t)}>
                撤销
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
