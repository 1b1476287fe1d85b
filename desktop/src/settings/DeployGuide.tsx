// The deploy guide: three steps to run one's own sync server, on this
// computer or on a VPS, and the questions new users ask most.

import { useState, type ReactNode } from "react";
import "./login.css";

interface Step {
  title: string;
  body: ReactNode;
}

const OWN_COMPUTER: Step[] = [
  {
    title: "打开「设置 → 同步 → 在这台电脑上开启同步」",
    body: "桌面版自带同步服务端：不用装容器、不用下载别的东西，也不用另想一个账号。数据就留在这台电脑上。",
  },
  {
    title: "让手机连上来",
    body: (
      <>
        打开开关后，设置里「生成配对码」旁边会显示这台电脑的局域网地址（形如 <code>http://192.168.x.x:8080</code>）。手机连同一个 Wi-Fi，打开
        App，点「开启同步」→「找找附近的电脑」，再填入 6 位配对码。
      </>
    ),
  },
  {
    title: "就这样",
    body: "电脑开着时两边自动同步；电脑关机或程序退出时同步暂停，之后会自动续上。想要不依赖这台电脑的同步，看「云服务器 VPS」。",
  },
];

const VPS: Step[] = [
  {
    title: "准备一台 VPS，解析域名",
    body: "至少 1 核 1 GB。给域名加一条 A 记录，指向服务器的公网地址。",
  },
  {
    title: "下载部署包，配置域名",
    body: (
      <>
        从 Releases 页下载 <code>LarkoNote-deploy.zip</code>，上传到服务器并解压，编辑 <code>deploy/.env</code>，把 <code>PELNIK_DOMAIN=</code>{" "}
        设成你的域名。
      </>
    ),
  },
  {
    title: "运行 sudo ./install.sh",
    body: (
      <>
        脚本会生成密钥和管理员密码、启动服务，并把 <code>LarkoNote-账号.txt</code> 写进部署目录。第一次使用这个域名时，按脚本结尾的提示配置 nginx
        和证书。之后服务器地址就是 <code>https://你的域名</code>。
      </>
    ),
  },
];

const QUESTIONS: { q: string; a: ReactNode }[] = [
  {
    q: "「服务器地址」到底填什么？",
    a: (
      <>
        用自己的电脑：填设置里显示的局域网地址，不是 <code>127.0.0.1</code>（那个只有电脑自己能连）；用「找找附近的电脑」或配对码时这里不用填。用
        VPS：填 <code>https://你的域名</code>。
      </>
    ),
  },
  {
    q: "手机连不上电脑怎么办？",
    a: "确认开关已打开、两台设备连的是同一个 Wi-Fi、防火墙放行了 8080 端口（Windows 第一次会弹窗询问：选允许），并且路由器没开 AP 隔离（客户端隔离）。",
  },
  {
    q: "还想用 Docker？",
    a: (
      <>
        同一个部署包里的 <code>start.bat</code>（macOS 和 Linux 上用 <code>sudo ./install.sh</code>）会用容器启动服务并写出账号文件，登录页的「导入账号文件」可以直接读它。桌面版自带服务端以后，这一步已经不是必需的了。
      </>
    ),
  },
];

export function DeployGuide({ onBack }: { onBack(): void }) {
  const [tab, setTab] = useState<"own" | "vps">("own");
  const steps = tab === "own" ? OWN_COMPUTER : VPS;
  return (
    <main className="app-frame login-frame">
      <section className="login-card lg-card lg-guide" aria-labelledby="guide-title">
        <img className="lg-logo" src={import.meta.env.BASE_URL + "favicon.png"} alt="" width={56} height={56} />
        <h1 id="guide-title">
          三步部署<em>你的</em>笔记服务
        </h1>
        <p className="lg-sub">Larko Note 是自托管软件：数据只存在你自己的服务器上，没有官方中心服务器。</p>
        <div className="lg-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "own"} className={tab === "own" ? "on" : ""} onClick={() => setTab("own")}>
            用自己的电脑当服务器
          </button>
          <button type="button" role="tab" aria-selected={tab === "vps"} className={tab === "vps" ? "on" : ""} onClick={() => setTab("vps")}>
            云服务器 VPS
          </button>
        </div>
        <ol className="lg-steps">
          {steps.map((s) => (
            <li key={s.title}>
              <b>{s.title}</b>
              <div>{s.body}</div>
            </li>
          ))}
        </ol>
        <div className="lg-faq">
          {QUESTIONS.map((x) => (
            <details key={x.q}>
              <summary>{x.q}</summary>
              <div>{x.a}</div>
            </details>
          ))}
        </div>
        <button type="button" className="btn primary lg-submit" onClick={onBack}>
          我部署好了，去登录
        </button>
      </section>
    </main>
  );
}
