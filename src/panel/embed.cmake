# Turns the dashboard page into a byte array compiled into the daemon, so the binary
# serves it without any file beside it. Run with -DINPUT=<html> -DOUTPUT=<cpp>.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from dashboard.html at build time; do not edit.
#include <cstddef>

namespace panel {
extern const unsigned char kDashboardHtml[] = {
${bytes}};
extern const size_t kDashboardHtmlSize = ${size};
}  // namespace panel
")
