# Turns the dashboard page into a byte array compiled into the daemon, so the binary
# serves it without any file beside it. Run with -DINPUT=<html> -DOUTPUT=<cpp>, and
# -DNAMESPACE=<ns> -DSYMBOL=<name> for another page (default panel::kDashboardHtml).
if(NOT NAMESPACE)
  set(NAMESPACE panel)
endif()
if(NOT SYMBOL)
  set(SYMBOL kDashboardHtml)
endif()
get_filename_component(source "${INPUT}" NAME)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${source} at build time; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${SYMBOL}[] = {
${bytes}};
extern const size_t ${SYMBOL}Size = ${size};
}  // namespace ${NAMESPACE}
")
