# Turns a file into a C++ translation unit holding its bytes, so texts and binary images
# travel inside the executable.
#
#   quorvanel_embed(<out-var> <input-file> <symbol>)
#
# generates <build>/embedded/<symbol>.cpp that defines, in namespace quorvanel::embedded,
#   extern const unsigned char <symbol>[];  extern const std::size_t <symbol>_size;
# and appends the file to <out-var>. The array carries one trailing NUL that the size leaves
# out, so texts can be used as C strings.

set(QUORVANEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(quorvanel_embed out_var input symbol)
  set(output "${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P "${QUORVANEL_EMBED_SCRIPT}"
    DEPENDS "${input}" "${QUORVANEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()
