// "Export as PDF" of the main note, as a command in the note menu.

import { registerCommand } from "../host/registry";
import { getShell } from "../sync/shell";

registerCommand({
  id: "export-pdf",
  title: "导出为 PDF…",
  icon: "file",
  menus: ["note"],
  order: 10,
  when: ({ model }) => model.mainNote !== null,
  // The export (with the Markdown renderer) loads when first asked for, not with the page.
  run: async ({ model, resolveImage }) => {
    const { exportPdf } = await import("./pdfExport");
    return exportPdf(model.mainNote, { shell: getShell(), toast: model.ops.toast, resolveImage });
  },
});
