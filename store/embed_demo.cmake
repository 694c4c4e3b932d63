# Writes the demo CSV files into a C++ source file, so the library can fill
# a new default store without reading anything from disk.
#
#   cmake -DPLU_CSV=... -DPROMOTIONS_CSV=... -DOUTPUT=... -P embed_demo.cmake

function(byte_array file out_var size_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()

byte_array("${PLU_CSV}" plu_bytes plu_size)
byte_array("${PROMOTIONS_CSV}" promotions_bytes promotions_size)

file(WRITE "${OUTPUT}.tmp" "// Generated from data/demo_plu.csv and data/demo_promotions.csv; do not edit.
#include \"demo_data.h\"

namespace {

// A zero byte closes each array so that an empty file still gives one.
const unsigned char plu_csv[] = {
    ${plu_bytes}0};
const unsigned char promotions_csv[] = {
    ${promotions_bytes}0};

} // namespace

std::string_view store::demo_csv(Kind kind)
{
    if (kind == Kind::plu)
        return {reinterpret_cast<const char *>(plu_csv), ${plu_size}};
    return {reinterpret_cast<const char *>(promotions_csv), ${promotions_size}};
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
