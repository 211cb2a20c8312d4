"""What the Python tests share: the daemon as a process (daemon), the simulated network
and the daemon inside it (testnet), the daemon on its own for the panel's tests (panel),
PostgreSQL (database), headless Chromium (browser) and panel_test_server (dashboard).
CTest puts tests/support on PYTHONPATH."""

import os

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
