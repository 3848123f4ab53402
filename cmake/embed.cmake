# Writes OUT: a C++ file that defines std::span<const klq::base::EmbeddedFile> SYMBOL() over FILES.
set(body "")
set(table "")
set(i 0)
foreach(f ${FILES})
  file(READ ${f} hex HEX)
  file(SIZE ${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  get_filename_component(name ${f} NAME)
  string(APPEND body "alignas(8) const char d${i}[] = {${hex} 0};\n")
  string(APPEND table "  {\"${name}\", std::string_view(d${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.
#include \"base/embed.h\"
namespace {
${body}
const klq::base::EmbeddedFile files[] = {
${table}  {\"\", {}}
};
}  // namespace
namespace klq::base {
std::span<const EmbeddedFile> ${SYMBOL}() { return {files, sizeof files / sizeof files[0] - 1}; }
}  // namespace klq::base
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
