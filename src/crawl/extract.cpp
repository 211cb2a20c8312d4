#include "crawl/page.h"

// Placeholder until extraction lands: the page ends here.
void extractPage(PageContext&) {}
