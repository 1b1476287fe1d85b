// Shown instead of the application when the page is not a secure context
// (plain HTTP from a LAN address); the root controller mounts it.
import { insecureContextText, insecureContextTitle } from "./secure-context";

export function SecureContextNotice() {
  const here = typeof location !== "undefined" ? location.host : "";
  return (
    <div className="secure-context-notice" role="alert" data-insecure-context>
      <h2>{insecureContextTitle}</h2>
      <p>{insecureContextText}</p>
      {here ? (
        <p>
          当前地址：<code>{here}</code>
        </p>
      ) : null}
    </div>
  );
}
