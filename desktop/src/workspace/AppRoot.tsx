// The root controller. For now it draws the first-run frame (title bar and
// welcome card); state, vaults, sync and the workspace are wired in here as
// they are built.
export function AppRoot() {
  return (
    <div className="app" data-app-root="">
      <header className="top-bar">
        <div className="tb-crumb">
          <span className="tb-empty">Larko Note</span>
        </div>
      </header>
      <main className="app-frame">
        <div className="welcome-mask">
          <section className="welcome-card" aria-labelledby="welcome-title">
            <h1 id="welcome-title">欢迎使用 Larko Note</h1>
            <p className="welcome-sub">本地优先 · 多端同步 · 纯 Markdown。选择一种方式开始：</p>
          </section>
        </div>
      </main>
    </div>
  );
}
