// The feature modules of the application. Each registers its commands,
// ribbon buttons, status items, right-panel tabs, viewers, overlays and
// settings sections with the host registry (src/host/registry.ts) when it is
// imported: adding a feature is one line here.

import "./devices/register";
import "./outline/register";
import "./panels/register";
import "./pdf-export/register";
import "./settings/register";
import "./viewers/register";
import "./localserver/register";
import "./update/register";
import "./attachments/register";
import "./daily/register";
import "./mobile/register";
import "./palette/register";
import "./vaults/register";
import "./search/register";
import "./graph/register";
import "./ai/register";
import "./note-status/register";
