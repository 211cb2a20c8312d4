// The control panel: the HTTP control API and the dashboard page it serves.
#pragma once

// Serves the panel on web_ui_port; returns only when serving fails.
void startWebUI();
