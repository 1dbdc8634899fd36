# orvesta_embed(<target> <input file> <namespace> <function>)
#
# Compiles <input file> into <target> as a byte array, reachable as
#   std::string_view <namespace>::<function>();
# The C++ source is generated at build time by embed_file.cmake and is
# regenerated whenever the input changes.
set(ORVESTA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(orvesta_embed target input namespace function)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${out}"
            "-DNAMESPACE=${namespace}" "-DFUNCTION=${function}"
            -P "${ORVESTA_EMBED_SCRIPT}"
    DEPENDS "${input}" "${ORVESTA_EMBED_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
