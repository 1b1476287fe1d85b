// "Export as PDF" of the main note, as a command in the note menu.

import { registerCommand } from "../host/registry";
import { getShell } from "../sync/shell";
import { exportPdf } from "./pdfExport";

registerCommand({
  id: "export-pdf",
  title: "导出为 PDF…",
  icon: "file",
  menus: ["note"],
  order: 10,
  when: ({ model }) => model.mainNote !== null,
  run: ({ model, resolveImage }) => exportPdf(model.mainNote, { shell: getShell(), toast: model.ops.toast, resolveImage }),
});
