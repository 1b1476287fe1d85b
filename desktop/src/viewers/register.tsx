// ".base" tables, HTML notes, PDFs and pictures open in their viewers, in
// place of the editor, from the tree, links, the palette and tables.

import { registerFileViewer } from "../host/registry";
import { VaultFileViewer, VIEWER_EXTENSIONS } from "./host";
import "./viewers.css";

registerFileViewer({
  id: "vault-files",
  extensions: VIEWER_EXTENSIONS,
  render: (ctx, path, close) => <VaultFileViewer key={path} ctx={ctx} path={path} close={close} />,
});
