# cmake -DPAGE=<html> -DLOGO=<png> -DOUT=<cpp> -P embed_ui.cmake
# Writes a C++ file defining embedded_page() and embedded_logo() over the
# bytes of the two files.
function(byte_array var file)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${var} "${bytes}" PARENT_SCOPE)
  set(${var}_SIZE ${size} PARENT_SCOPE)
endfunction()

byte_array(page ${PAGE})
byte_array(logo ${LOGO})
file(WRITE ${OUT}.tmp "// Generated from ui/src and ui/logo.png; do not edit.
#include \"host/embedded_ui.h\"

namespace tarvo {
namespace {
const unsigned char kPage[${page_SIZE} + 1] = {
${page}0};
const unsigned char kLogo[${logo_SIZE} + 1] = {
${logo}0};
}  // namespace

std::string_view embedded_page() { return {reinterpret_cast<const char*>(kPage), ${page_SIZE}}; }
std::string_view embedded_logo() { return {reinterpret_cast<const char*>(kLogo), ${logo_SIZE}}; }

}  // namespace tarvo
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
