// The feature modules of the application. Each registers its commands,
// ribbon buttons, status items, right-panel tabs, viewers, overlays and
// settings sections with the host registry (src/host/registry.ts), and
// provides the host services it implements (src/host/services.ts), when it is
// imported: adding a feature is one line here. The page's entry imports this
// module before the first render.

// Registration order breaks ties of `order` (menus, ribbon, status bar):
// attachments and panels come first, as they always have.
import "./attachments/register";
import "./panels/register";
import "./devices/register";
import "./outline/register";
import "./pdf-export/register";
import "./settings/register";
import "./viewers/register";
import "./localserver/register";
import "./update/register";
import "./daily/register";
import "./mobile/register";
import "./palette/register";
import "./vaults/register";
import "./search/register";
import "./graph/register";
import "./ai/register";
import "./note-status/register";
