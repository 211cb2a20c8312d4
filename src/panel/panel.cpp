/*
 * Defines startWebUI() with an empty body, so a call returns at once.
 */
#include "panel/panel.h"

void startWebUI() {}
