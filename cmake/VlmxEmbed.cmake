# vlmx_embed_file(<target> <symbol> <file>)
# Embeds <file> byte for byte in <target>'s read-only data and generates the
# header <embedded/<symbol>.hpp> declaring
#     std::span<const std::uint8_t> embedded::<symbol>();
# A missing file stops configuration with a message naming it.
function(vlmx_embed_file target symbol file)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "model file '${symbol}' is missing: looked for ${file} (set VLMX_MODELS_DIR to the folder that holds the models)")
    endif()
    set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_gen")
    set(asm "${gen_dir}/${symbol}.S")
    set(hdr "${gen_dir}/embedded/${symbol}.hpp")
    file(WRITE "${asm}.in"
"    .section .rodata.vlmx_${symbol},\"a\",@progbits
    .balign 64
    .globl vlmx_embedded_${symbol}_begin
    .hidden vlmx_embedded_${symbol}_begin
vlmx_embedded_${symbol}_begin:
    .incbin \"${file}\"
    .globl vlmx_embedded_${symbol}_end
    .hidden vlmx_embedded_${symbol}_end
vlmx_embedded_${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
    configure_file("${asm}.in" "${asm}" COPYONLY)
    file(WRITE "${hdr}.in"
"// Generated: bytes of ${file} embedded at build time.
#pragma once
#include <cstdint>
#include <span>

extern \"C\" const std::uint8_t vlmx_embedded_${symbol}_begin[];
extern \"C\" const std::uint8_t vlmx_embedded_${symbol}_end[];

namespace embedded {
inline std::span<const std::uint8_t> ${symbol}() {
    return {vlmx_embedded_${symbol}_begin, vlmx_embedded_${symbol}_end};
}
}  // namespace embedded
")
    configure_file("${hdr}.in" "${hdr}" COPYONLY)
    set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
    target_sources(${target} PRIVATE "${asm}")
    target_include_directories(${target} PUBLIC "${gen_dir}")
endfunction()
