// The slots the root controller fills: the welcome card, the login screen,
// the desktop workspace and the mobile shell. The login slot is the real
// login screen everywhere; the other stand-ins here already work through the
// controller's operations, and the real views replace them through
// `AppRoot`'s `views` property.

import { Icon } from "../ui/Icon";
import type { RootViews, WelcomeProps, WorkspaceModel } from "./model";
import { pathTitle } from "../views/titles";
import { hostService } from "../host/services";
import { Welcome as DesktopWelcome, Workspace as DesktopWorkspace } from "./Workspace";

export type { LoginProps, NoteView, RootViews, WelcomeProps, WorkspaceModel, WorkspaceOps } from "./model";

function TitleBar({ model }: { model: WorkspaceModel }) {
  return (
    <header className="top-bar">
      <div className="tb-crumb">
        <span className="tb-empty">{model.placeholder ? "Larko Note" : model.vault.name}</span>
      </div>
    </header>
  );
}

function Welcome({ model, onBlank, onSkip, onLogin }: WelcomeProps) {
  return (
    <>
      <TitleBar model={model} />
      <main className="app-frame">
        <div className="welcome-mask">
          <section className="welcome-card" aria-labelledby="welcome-title">
            <h1 id="welcome-title">欢迎使用 Larko Note</h1>
            <p className="welcome-sub">本地优先 · 多端同步 · 纯 Markdown。选择一种方式开始：</p>
            <div className="welcome-actions">
              <button type="button" className="btn primary" onClick={onBlank}>
                新建空白笔记
              </button>
              <button type="button" className="btn" onClick={onLogin}>
                登录同步服务器
              </button>
              <button type="button" className="btn" onClick={onSkip}>
                跳过
              </button>
            </div>
          </section>
        </div>
      </main>
    </>
  );
}

function Workspace({ model }: { model: WorkspaceModel }) {
  const { ops, mainNote } = model;
  return (
    <>
      <TitleBar model={model} />
      <main className="app-frame ws">
        {model.sidebarOpen ? (
          <nav className="ws-side" aria-label="文件">
            <button type="button" className="btn" onClick={() => void ops.createNote("")}>
              <Icon name="file-plus" size={16} /> 新建笔记
            </button>
            <ul className="ws-files">
              {model.files.map((p) => (
                <li key={p}>
                  <button type="button" className={mainNote?.path === p ? "ws-file active" : "ws-file"} onClick={() => void ops.openNote(p)}>
                    {pathTitle(p)}
                  </button>
                </li>
              ))}
            </ul>
          </nav>
        ) : null}
        <section className="ws-main">
          {mainNote ? (
            <textarea
              className="ws-editor md-editor"
              aria-label={pathTitle(mainNote.path)}
              value={mainNote.text}
              onChange={(e) => ops.edit(mainNote.path, e.target.value)}
            />
          ) : (
            <div className="ws-empty">{model.placeholder ? "还没有笔记库" : "打开或新建一篇笔记"}</div>
          )}
        </section>
      </main>
      <footer className="ws-status">
        {model.account ? (
          model.sessionExpired ? (
            <button type="button" className="btn" onClick={ops.requestLogin}>
              登录已过期，重新登录
            </button>
          ) : (
            <button type="button" className="btn" disabled={model.syncing} onClick={() => void ops.sync()}>
              <Icon name="sync" size={14} /> 同步
            </button>
          )
        ) : (
          <button type="button" className="btn" onClick={ops.requestLogin}>
            登录
          </button>
        )}
        {model.lastReport?.errors[0] ? <span className="ws-status-error">{model.lastReport.errors[0]}</span> : null}
      </footer>
    </>
  );
}

/** The plain stand-ins, kept for hosts (and tests) that want the minimal views. */
export const StandInViews: RootViews = {
  welcome: (p) => <Welcome {...p} />,
  login: (p) => hostService("LoginView")(p),
  workspace: (p) => <Workspace {...p} />,
  mobile: (p) => <Workspace {...p} />,
};

export const DefaultViews: RootViews = {
  ...StandInViews,
  welcome: (p) => <DesktopWelcome {...p} />,
  workspace: (p) => <DesktopWorkspace {...p} />,
  mobile: (p) => hostService("MobileView")(p),
};
